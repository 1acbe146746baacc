#pragma once
// The load a user's own work puts on the computer: a parallel build. Spinning loops keep cores
// busy but touch no memory and never sleep; a build runs many short processes that fault pages
// in, fill the caches and read files, so the scheduler's choices and the cores' caches are
// those of a developer's desktop. Here: one C++ file compiled with -O2 in a loop by `processes`
// shells at the bench's own nice (0 when it is run plainly), ended with the bench.

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace vx::bench {

class BuildLoad {
public:
    /// The machine's cores and half as many again: what `make -j` of a user asks, about a load
    /// average of 12 on 8 cores.
    static int defaultProcesses() {
        const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
        return cores + cores / 2;
    }

    explicit BuildLoad(int processes) : processes_(processes) {
        if (processes <= 0) return;
        {
            std::ofstream source(dir_ / "unit.cpp");
            source << kSource;
        }
        // Without ccache (the compiler by its own path), so that every pass compiles.
        const std::string dir = test::shellQuote(dir_.path().string());
        std::string script = "cd " + dir + " && for i in $(seq " + std::to_string(processes) +
                             "); do (while :; do /usr/bin/g++ -std=c++20 -O2 -c unit.cpp -o "
                             "unit$i.o 2>/dev/null || sleep 1; done) & done; wait";
        shell_.emplace("exec sh -c " + test::shellQuote(script));
    }

    int processes() const { return shell_ ? processes_ : 0; }

private:
    // Templates, containers, a regular expression and streams: a second or two of -O2 work, as
    // a translation unit of an application is.
    static constexpr const char* kSource = R"(#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

template <typename T> struct Node {
    T value;
    std::vector<std::unique_ptr<Node>> children;
    template <typename F> void visit(F&& f) const {
        f(value);
        for (const auto& c : children) c->visit(f);
    }
};

using Value = std::variant<int, double, std::string, std::vector<int>>;

std::map<std::string, Value> parse(const std::string& text) {
    std::map<std::string, Value> out;
    const std::regex line(R"re((\w+)\s*=\s*(\S+))re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it) {
        const std::string key = (*it)[1], raw = (*it)[2];
        if (raw.find('.') != std::string::npos) out[key] = std::stod(raw);
        else if (std::all_of(raw.begin(), raw.end(), ::isdigit)) out[key] = std::stoi(raw);
        else out[key] = raw;
    }
    return out;
}

std::string describe(const std::map<std::string, Value>& values) {
    std::ostringstream s;
    for (const auto& [k, v] : values)
        std::visit([&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, std::vector<int>>)
                s << k << ": " << std::accumulate(x.begin(), x.end(), 0) << '\n';
            else s << k << ": " << x << '\n';
        }, v);
    return s.str();
}

int run(int argc) {
    Node<std::string> root{"root", {}};
    for (int i = 0; i < argc; ++i)
        root.children.push_back(std::make_unique<Node<std::string>>(Node<std::string>{
            std::to_string(i), {}}));
    std::unordered_map<std::string, std::function<int(int)>> ops{
        {"twice", [](int x) { return 2 * x; }}, {"square", [](int x) { return x * x; }}};
    int total = 0;
    root.visit([&](const std::string& v) { total += ops["twice"](int(v.size())); });
    return total + int(describe(parse("a = 1\nb = 2.5\nc = text\n")).size());
}
)";

    int processes_;
    test::TempDir dir_;
    std::optional<test::ChildProcess> shell_;
};

} // namespace vx::bench
