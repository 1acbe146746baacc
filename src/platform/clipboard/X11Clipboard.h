#pragma once
// The X CLIPBOARD selection of one display, read and owned through xcb. PRIMARY is never
// touched: it holds whatever the user merely highlights.
//
// Two connections: one owns the selection and watches its owner through XFIXES, served by a
// thread of its own that answers other clients' requests (with INCR for large content) and
// counts owner changes; the other reads the current owner's content for the callers, one read
// at a time, every wait bounded. Content owned here stays available while the object lives,
// whoever asked for it to be written.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Bytes.h"

struct xcb_connection_t;

namespace vx {

class X11Clipboard {
public:
    /// Content of one target, shared with transfers still running.
    using Content = std::vector<std::pair<std::string, std::shared_ptr<const Bytes>>>;

    /// Content above this size goes to a requestor in INCR steps.
    static constexpr size_t incrThreshold = 262'144;
    /// How long the owner may take to list its targets.
    static constexpr std::chrono::milliseconds targetsLimit{300};
    /// How long each step of a content transfer may take.
    static constexpr std::chrono::milliseconds stepLimit{1000};

    /// Connects to `display`; nothing when it cannot be reached or lacks XFIXES.
    static std::unique_ptr<X11Clipboard> open(const std::string& display);
    /// One clipboard per display for the whole process, so that content written stays owned
    /// when the caller that wrote it is gone; nothing when the display cannot be used.
    static std::shared_ptr<X11Clipboard> shared(const std::string& display);

    ~X11Clipboard();
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    /// Changes of the selection's owner to a real owner since the clipboard was opened, this
    /// object's own writes included. Changes the server made before the call are counted.
    uint64_t changeCount();
    /// The current owner's TARGETS; nothing when there is no owner or it did not answer.
    std::optional<std::vector<std::string>> targets();
    /// The current owner's content as `target`, INCR transfers read in full. At most `limit`
    /// + 1 bytes: more than `limit` means the content was longer and the rest was not read.
    std::optional<Bytes> read(const std::string& target, size_t limit);
    /// Takes the selection with this content (TARGETS and TIMESTAMP are added); the change
    /// count including this write, or nothing when the selection could not be taken.
    std::optional<uint64_t> own(Content content);
    /// Whether the selection is held here now.
    bool owning() const;

private:
    struct Watcher;
    struct Reader;
    X11Clipboard() = default;

    std::unique_ptr<Watcher> watcher_;
    std::mutex readLock_;
    std::unique_ptr<Reader> reader_;
};

} // namespace vx
