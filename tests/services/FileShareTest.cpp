// The shared folder on a temporary folder: uploads, downloads, listings, and the names and races
// that must never let a transfer reach outside the folder or overwrite what is there.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>

#include "VXHostKit/services/FileShare.h"
#include "base/Hex.h"
#include "platform/crypto/Sha256.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using Failure = FileShare::Failure;
using test::shellQuote;

// Turns the fixed-size result into the Bytes that a chunk's `sha256` field holds, so that the two
// can be assigned and compared directly.
Bytes digestOf(ByteSpan data) {
    auto d = sha256(data);
    return Bytes(d.begin(), d.end());
}

// Cuts `data` as a well-behaved sender would. For 200,000 bytes this gives three chunks of 65,536
// and one of 3,392, at offsets 0, 65,536, 131,072 and 196,608. Empty data gives no chunk at all,
// so nothing would ever finish such a transfer.
std::vector<VXFileChunk> chunksOf(uint64_t id, const Bytes& data) {
    std::vector<VXFileChunk> out;
    for (size_t off = 0; off < data.size(); off += VXFiles::chunkBytes) {
        const size_t n = std::min(VXFiles::chunkBytes, data.size() - off);
        VXFileChunk c;
        c.transferID = id;
        c.offset = off;
        c.data.assign(data.begin() + off, data.begin() + off + n);
        // True on the chunk that reaches the end, so a size that is an exact multiple of the chunk
        // size ends on a full chunk, with no empty one after it.
        c.last = off + n == data.size();
        // The digest covers the whole file, not this chunk, and the other chunks leave the field
        // empty.
        if (c.last) c.sha256 = digestOf(data);
        out.push_back(std::move(c));
    }
    return out;
}

/// Every name in the folder, hidden ones included.
std::set<std::string> allNames(const fs::path& dir) {
    // The iterator skips "." and "..", so an empty set means a truly empty folder. It throws if
    // the folder does not exist.
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

// An outside tool as a second opinion on the digests. Its output starts with 64 hex digits; a
// failure gives "", so two failed calls would compare equal and a known digest should be checked
// as well.
std::string sha256sum(const fs::path& file) {
    auto r = test::run("sha256sum " + shellQuote(file.string()));
    return r.status == 0 ? r.out.substr(0, 64) : "";
}

class FileShareTest : public ::testing::Test {
protected:
    /// Uploads `data` as `name`; the final result.
    FileShare::ChunkResult upload(const std::string& name, const Bytes& data) {
        // Returns what the last chunk gave. A failure on an earlier chunk still shows, because the
        // chunks after it are ignored and the result is then not Saved.
        auto accept = share.offer(name, data.size());
        EXPECT_TRUE(accept.has_value());
        if (!accept) return FileShare::Ignored{};
        FileShare::ChunkResult last;
        for (auto& c : chunksOf(accept->transferID, data))
            last = share.receive(c);
        return last;
    }
    // Writes past `share`, as another program on the computer would.
    void put(const std::string& name, const Bytes& data) { test::writeFile(dir / name, data); }

    // The order of these three matters: each is built from the one before it, and the temporary
    // folder is removed last. "Suvo" itself is not created here.
    test::TempDir temp;
    fs::path dir = temp / "Suvo";
    FileShare share{dir};
};

TEST_F(FileShareTest, AnUploadIsSavedUnderItsNamePrivateAndMatchingTheSender) {
    const Bytes data = test::seededBytes(200'000, 1);
    auto accept = share.offer("report.pdf", data.size());
    ASSERT_TRUE(accept);
    EXPECT_EQ(accept->name, "report.pdf");
    EXPECT_EQ(accept->size, data.size());
    EXPECT_EQ(accept->transferID, 1u);

    // While it runs, only a hidden, private partial file exists.
    auto names = allNames(dir);
    ASSERT_EQ(names.size(), 1u);
    const std::string part = *names.begin();
    EXPECT_TRUE(part.starts_with(".suvo-1-") && part.ends_with(".part")) << part;
    // Eight characters of prefix, eight that vary and five of ".part": 21 in all.
    EXPECT_EQ(part.size(), std::string(".suvo-1-").size() + 8 + 5);
    struct stat st {};
    ASSERT_EQ(::stat((dir / part).c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits too, so the mode must be exactly read and write
    // for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(share.list().empty());

    auto chunks = chunksOf(accept->transferID, data);
    ASSERT_EQ(chunks.size(), 4u);
    // The first chunk is full, so progress stands at 65,536 of the 200,000 bytes.
    EXPECT_EQ(share.receive(chunks[0]), FileShare::ChunkResult(FileShare::Progress{65'536}));
    for (size_t i = 1; i + 1 < chunks.size(); ++i)
        share.receive(chunks[i]);
    EXPECT_EQ(share.receive(chunks.back()), FileShare::ChunkResult(FileShare::Saved{"report.pdf"}));

    // Comparing the whole set also shows that the partial file is gone.
    EXPECT_EQ(allNames(dir), std::set<std::string>{"report.pdf"});
    ASSERT_EQ(::stat((dir / "report.pdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    test::TempDir sender;
    test::writeFile(sender / "report.pdf", data);
    EXPECT_EQ(sha256sum(dir / "report.pdf"), sha256sum(sender / "report.pdf"));
    // Ties the saved file to the data in memory, so the comparison above cannot pass on two empty
    // results.
    EXPECT_EQ(sha256sum(dir / "report.pdf"), hex(digestOf(data)));

    // The next transfer takes the next identifier.
    EXPECT_EQ(share.newTransferID(), 2u);
}

TEST_F(FileShareTest, ATakenNameGetsTheFirstFreeNumber) {
    struct Case {
        std::vector<std::string> existing;
        std::string offered, saved;
    };
    // Only the last extension is set apart, so "a.tar.gz" becomes "a.tar (2).gz". With 251 n's and
    // ".txt" the name is already 255 bytes, so the base loses 4 to fit " (2)". An é takes 2 bytes:
    // 125 of them, ".txt" and " (2)" make 258, and dropping two whole characters gives 254. In the
    // last case the extension is too long to keep, so the number goes at the very end and the e's
    // are cut.
    const std::vector<Case> cases = {
        {{"report.pdf", "report (2).pdf"}, "report.pdf", "report (3).pdf"},
        {{"notes"}, "notes", "notes (2)"},
        {{"a.tar.gz"}, "a.tar.gz", "a.tar (2).gz"},
        {{}, "fresh.txt", "fresh.txt"},
        // Names at the length limit: the base gives way to the number, by whole characters.
        {{std::string(251, 'n') + ".txt"},
         std::string(251, 'n') + ".txt",
         std::string(247, 'n') + " (2).txt"},
        {{test::repeat("é", 125) + ".txt"},
         test::repeat("é", 125) + ".txt",
         test::repeat("é", 123) + " (2).txt"},
        {{"a." + std::string(253, 'e')},
         "a." + std::string(253, 'e'),
         "a." + std::string(249, 'e') + " (2)"},
    };
    for (const auto& c : cases) {
        // The same `share` serves each case, so it must also cope with its folder being deleted
        // and made again.
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& e : c.existing)
            put(e, Bytes{'x'});
        EXPECT_EQ(upload(c.offered, Bytes{1, 2, 3}),
                  FileShare::ChunkResult(FileShare::Saved{c.saved}))
            << c.offered;
        // Checks the table itself: an expected name over the limit would be a mistake in the test.
        EXPECT_LE(c.saved.size(), VXFiles::maxNameBytes);
        for (const auto& e : c.existing)
            EXPECT_EQ(test::readFile(dir / e), Bytes{'x'}) << e;
    }
}

TEST_F(FileShareTest, HostileNamesAreRefusedAndCreateNothing) {
    // The length given with "a\0b" keeps the NUL inside the string; without it the name would be
    // just "a". U+202E reverses the direction of the text after it, which can disguise an
    // extension.
    const std::vector<std::string> names = {"..",
                                            "../x",
                                            "a/b",
                                            ".x",
                                            " x",
                                            "x\n",
                                            std::string("a\0b", 3),
                                            "\u202Eevil.txt",
                                            std::string(256, 'a'),
                                            "",
                                            "/etc/passwd",
                                            "a\\b",
                                            "c:d"};
    fs::create_directories(dir);
    for (const auto& name : names) {
        auto offered = share.offer(name, 10);
        ASSERT_FALSE(offered) << name;
        EXPECT_EQ(offered.error(), Failure::badName);
        EXPECT_EQ(FileShare::message(offered.error()), "nome não aceito");
        // Downloads must apply the same rule, or a name refused for writing could still be used to
        // read outside the folder.
        auto read = share.reader(name);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), Failure::badName);
    }
    EXPECT_TRUE(allNames(dir).empty());
    // "../x" would land here, next to the folder, so the parent is checked as well.
    EXPECT_TRUE(allNames(temp.path()) == std::set<std::string>{"Suvo"});
    // 255 bytes is still a name.
    EXPECT_TRUE(share.offer(std::string(255, 'a'), 10));
}

TEST_F(FileShareTest, SizesOutsideOneByteTo256MiBAreRefused) {
    // The values just outside the range: 256 MiB is 268,435,456 bytes, and that size itself is
    // accepted below.
    for (uint64_t size : {uint64_t(0), uint64_t(268'435'457)}) {
        auto offered = share.offer("a.bin", size);
        ASSERT_FALSE(offered);
        EXPECT_EQ(offered.error(), Failure::badSize);
        EXPECT_EQ(FileShare::message(offered.error()), "tamanho não aceito (até 256 MB)");
    }
    EXPECT_TRUE(share.offer("a.bin", 268'435'456));
}

TEST_F(FileShareTest, ASecondOfferIsBusyAndTheFirstGoesOn) {
    // 70,000 bytes make two chunks, so after the first one the upload is still open when the
    // second offer comes.
    const Bytes data = test::seededBytes(70'000, 2);
    auto first = share.offer("one.bin", data.size());
    ASSERT_TRUE(first);
    auto chunks = chunksOf(first->transferID, data);
    share.receive(chunks[0]);
    auto second = share.offer("two.bin", 5);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), Failure::busy);
    EXPECT_EQ(FileShare::message(second.error()), "já há uma transferência em andamento");
    // A chunk of another transfer is ignored and stops nothing.
    VXFileChunk stray = chunks[1];
    // A copy of the chunk that is really due, with only the identifier changed, so nothing else
    // can be the reason it is ignored.
    stray.transferID = 99;
    EXPECT_EQ(share.receive(stray), FileShare::ChunkResult(FileShare::Ignored{}));
    // The same offset is still accepted, so the stray chunk did not move the transfer forward.
    EXPECT_EQ(share.receive(chunks[1]), FileShare::ChunkResult(FileShare::Saved{"one.bin"}));
    EXPECT_EQ(test::readFile(dir / "one.bin"), data);
}

TEST_F(FileShareTest, FailedUploadsLeaveNoFileAndNoPartialFile) {
    struct Case {
        // `tamper` gets the correct chunks and returns them with one fault, so each case differs
        // from a good upload in one way.
        const char* what;
        std::function<std::vector<VXFileChunk>(std::vector<VXFileChunk>)> tamper;
        Failure failure;
    };
    // The 150,000 bytes come as 65,536, 65,536 and 18,928. After the first chunk offset 65,536 is
    // due: the repeat brings 0 and the gap brings 131,072.
    const std::vector<Case> cases = {
        {"repeated offset",
         [](auto c) {
             c.insert(c.begin() + 1, c[0]);
             return c;
         },
         Failure::outOfOrder},
        {"gap",
         [](auto c) {
             c.erase(c.begin() + 1);
             return c;
         },
         Failure::outOfOrder},
        {"past the announced size",
         [](auto c) {
             // Makes 150,001 bytes in all. The expected error is the order one, so the size is
             // checked before the digest.
             c.back().data.push_back(0);
             return c;
         },
         Failure::outOfOrder},
        {"bad digest",
         [](auto c) {
             // Flipping a bit always changes the byte, whatever the digest holds.
             c.back().sha256[0] ^= 1;
             return c;
         },
         Failure::hashMismatch},
        {"short digest",
         [](auto c) {
             c.back().sha256.pop_back();
             return c;
         },
         Failure::hashMismatch},
        {"last chunk too early",
         [](auto c) {
             c[0].last = true;
             // Carries the right digest of the whole file, but only 65,536 of its bytes have come,
             // so the end of the transfer cannot match.
             c[0].sha256 = c.back().sha256;
             return c;
         },
         Failure::hashMismatch},
    };
    const Bytes data = test::seededBytes(150'000, 3);
    for (const auto& c : cases) {
        // Every case offers on the same `share`, so a failed upload must also free the slot;
        // otherwise the next offer would be refused as busy.
        auto accept = share.offer("f.bin", data.size());
        ASSERT_TRUE(accept) << c.what;
        std::optional<FileShare::ChunkResult> failed;
        for (auto& chunk : c.tamper(chunksOf(accept->transferID, data))) {
            auto r = share.receive(chunk);
            if (std::holds_alternative<FileShare::Failed>(r)) {
                failed = r;
                // Later chunks of a stopped transfer are ignored.
                continue;
            }
            if (failed) {
                // Once stopped, the transfer reports its failure once and does not start again
                // when the rest of its chunks arrive.
                EXPECT_EQ(r, FileShare::ChunkResult(FileShare::Ignored{})) << c.what;
            }
        }
        ASSERT_TRUE(failed) << c.what;
        EXPECT_EQ(*failed, FileShare::ChunkResult(FileShare::Failed{accept->transferID, c.failure}))
            << c.what;
        // Nothing may remain, neither the final name nor the hidden partial file.
        EXPECT_TRUE(allNames(dir).empty()) << c.what;
    }
    EXPECT_EQ(FileShare::message(Failure::outOfOrder), "pedaço fora de ordem");
    EXPECT_EQ(FileShare::message(Failure::hashMismatch),
              "o arquivo chegou diferente (conferência falhou)");
}

TEST_F(FileShareTest, AbortRemovesThePartialFile) {
    ASSERT_TRUE(share.offer("a.bin", 10));
    EXPECT_EQ(allNames(dir).size(), 1u);
    share.abortUpload();
    EXPECT_TRUE(allNames(dir).empty());
    // Aborting with no upload running must be harmless, and the offer after it shows that the slot
    // is free.
    share.abortUpload();
    EXPECT_TRUE(share.offer("a.bin", 10));
}

TEST_F(FileShareTest, ANameTakenDuringTheUploadIsNeverOverwritten) {
    const Bytes data = test::seededBytes(100'000, 4);
    // The name is free at this point; it gets taken between the two chunks, so a check made at the
    // offer alone would not be enough.
    auto accept = share.offer("race.txt", data.size());
    ASSERT_TRUE(accept);
    auto chunks = chunksOf(accept->transferID, data);
    share.receive(chunks[0]);
    // Another program saves the same name, and a dangling link takes the next one.
    put("race.txt", Bytes{'o', 't', 'h', 'e', 'r'});
    // A test that follows links would call this name free, since the target does not exist, and
    // creating the file could then write to the target outside the folder.
    fs::create_symlink(temp / "nowhere", dir / "race (2).txt");
    EXPECT_EQ(share.receive(chunks[1]), FileShare::ChunkResult(FileShare::Saved{"race (3).txt"}));
    EXPECT_EQ(test::readFile(dir / "race.txt"), (Bytes{'o', 't', 'h', 'e', 'r'}));
    // Still missing, so nothing was written through the link.
    EXPECT_FALSE(fs::exists(temp / "nowhere"));
    EXPECT_EQ(test::readFile(dir / "race (3).txt"), data);
}

// The reverse of the race above: the final name is settled when the last chunk arrives, so a
// number that seemed needed at the offer is not used.
TEST_F(FileShareTest, ANameFreedDuringTheUploadIsTaken) {
    put("freed.txt", Bytes{'o', 'l', 'd'});
    const Bytes data = test::seededBytes(100'000, 5);
    auto accept = share.offer("freed.txt", data.size());
    ASSERT_TRUE(accept);
    auto chunks = chunksOf(accept->transferID, data);
    share.receive(chunks[0]);
    // The owner moves the old file away before the last chunk comes.
    fs::remove(dir / "freed.txt");
    EXPECT_EQ(share.receive(chunks[1]), FileShare::ChunkResult(FileShare::Saved{"freed.txt"}));
    EXPECT_EQ(test::readFile(dir / "freed.txt"), data);
    EXPECT_FALSE(fs::exists(dir / "freed (2).txt"));
}

TEST_F(FileShareTest, ALinkPlantedInsideIsNeitherListedReadNorWrittenThrough) {
    fs::create_directories(dir);
    const Bytes secret = test::seededBytes(1000, 5);
    test::writeFile(temp / "outside.txt", secret);
    // Taken before any call on the link, to show at the end that the outside file did not change.
    const std::string before = sha256sum(temp / "outside.txt");
    fs::create_symlink(temp / "outside.txt", dir / "link.txt");
    put("plain.txt", Bytes{1});

    auto listed = share.list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "plain.txt");
    auto read = share.reader("link.txt");
    ASSERT_FALSE(read);
    // The same answer as for a missing file, so the client does not learn that a link is there.
    EXPECT_EQ(read.error(), Failure::notFound);
    EXPECT_EQ(FileShare::message(read.error()), "arquivo não encontrado");

    // The link counts as a taken name although it is not listed: the upload moves on to "(2)" and
    // leaves the link in place.
    EXPECT_EQ(upload("link.txt", Bytes{9, 9, 9}),
              FileShare::ChunkResult(FileShare::Saved{"link (2).txt"}));
    EXPECT_EQ(sha256sum(temp / "outside.txt"), before);
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
}

TEST_F(FileShareTest, AFileSwappedForALinkOrAFifoAfterListingIsNotFound) {
    fs::create_directories(dir);
    test::writeFile(temp / "outside.txt", Bytes{7, 7});
    put("doc.txt", Bytes{1, 2});
    put("pipe", Bytes{1, 2});
    // Both names are regular files now and are replaced after this listing, so the reader cannot
    // rely on what a listing saw.
    ASSERT_EQ(share.list().size(), 2u);
    fs::remove(dir / "doc.txt");
    fs::create_symlink(temp / "outside.txt", dir / "doc.txt");
    fs::remove(dir / "pipe");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_directories(dir / "sub");

    // A FIFO with no writer would block an open for reading; this returns at once.
    for (const char* name : {"doc.txt", "pipe", "sub", "missing"}) {
        auto read = share.reader(name);
        ASSERT_FALSE(read) << name;
        EXPECT_EQ(read.error(), Failure::notFound) << name;
    }
    // What is left is a link, a FIFO and a folder, none of them a regular file.
    EXPECT_TRUE(share.list().empty());
}

TEST_F(FileShareTest, DownloadsComeInChunksWithTheDigestOnTheLast) {
    fs::create_directories(dir);
    // One byte, exactly one chunk, one byte more than a chunk, and several chunks: 300,000 is four
    // times 65,536 plus 37,856, so five.
    for (size_t size : {size_t(1), size_t(65'536), size_t(65'537), size_t(300'000)}) {
        const Bytes data = test::seededBytes(size, uint32_t(size));
        put("d.bin", data);
        auto reader = share.reader("d.bin");
        ASSERT_TRUE(reader) << size;
        EXPECT_EQ((*reader)->size(), size);
        Bytes joined;
        std::vector<size_t> lengths;
        // `next` gives nothing both at the end and after a failure, which is why `failed` is
        // checked after the loop.
        while (auto c = (*reader)->next()) {
            EXPECT_EQ(c->transferID, (*reader)->id());
            EXPECT_EQ(c->offset, joined.size());
            // `joined` does not yet hold this chunk, so the sum is where the chunk ends.
            EXPECT_EQ(c->last, joined.size() + c->data.size() == size);
            EXPECT_EQ(c->sha256, c->last ? digestOf(data) : Bytes{});
            joined.insert(joined.end(), c->data.begin(), c->data.end());
            lengths.push_back(c->data.size());
        }
        EXPECT_EQ(joined, data);
        EXPECT_FALSE((*reader)->failed());
        if (size == 65'536) {
            // No empty chunk may follow when the file ends exactly on a chunk boundary.
            EXPECT_EQ(lengths, std::vector<size_t>{65'536});
        }
        if (size == 65'537) {
            EXPECT_EQ(lengths, (std::vector<size_t>{65'536, 1}));
        }
        if (size == 300'000) {
            EXPECT_EQ(lengths.size(), 5u);
        }
    }
    put("empty.bin", {});
    auto empty = share.reader("empty.bin");
    ASSERT_FALSE(empty);
    // Zero bytes are refused here just as in an offer.
    EXPECT_EQ(empty.error(), Failure::badSize);
}

TEST_F(FileShareTest, AFileThatShrinksMidDownloadFailsTheReader) {
    fs::create_directories(dir);
    put("s.bin", test::seededBytes(200'000, 6));
    auto reader = share.reader("s.bin");
    ASSERT_TRUE(reader);
    ASSERT_TRUE((*reader)->next());
    // Cuts the file to exactly what was already read, so the next read meets the end where 65,536
    // bytes were still due.
    ASSERT_EQ(::truncate((dir / "s.bin").c_str(), 65'536), 0);
    EXPECT_FALSE((*reader)->next());
    EXPECT_TRUE((*reader)->failed());
    // The failure is final: asking again does not bring more data.
    EXPECT_FALSE((*reader)->next());
}

TEST_F(FileShareTest, TheListingHoldsThe500NewestRegularFiles) {
    fs::create_directories(dir);
    for (int i = 0; i < 600; ++i) {
        const std::string name = "f" + std::to_string(i);
        // Sizes run from 0 to 6, so empty files are in the listing too, even though they cannot be
        // downloaded.
        put(name, Bytes(size_t(i % 7)));
        // The first entry is the access time, the second the modification time. The nanoseconds
        // are one short of a full second, so rounding up would give 1,000,600 for f599 where
        // 1,000,599 is expected.
        timespec times[2] = {{1'000'000 + i, 0}, {1'000'000 + i, 999'999'999}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
    }
    // This file and the folder below are made last with the current time, so they would head the
    // list if they counted.
    put(".hidden", Bytes{1});
    fs::create_directories(dir / "folder");
    auto listed = share.list();
    ASSERT_EQ(listed.size(), 500u);
    EXPECT_EQ(listed.front().name, "f599");
    EXPECT_EQ(listed.front().modifiedUnix, 1'000'599);
    EXPECT_EQ(listed.front().size, 599u % 7);
    // From f599 down to f100 makes 500; the hundred oldest are left out.
    EXPECT_EQ(listed.back().name, "f100");
    for (size_t i = 1; i < listed.size(); ++i)
        EXPECT_GT(listed[i - 1].modifiedUnix, listed[i].modifiedUnix);
}

TEST_F(FileShareTest, TheFolderIsMadeWhenNeededAndMayBeReachedThroughALink) {
    // Listing a folder that does not exist yet gives an empty list and creates the folder.
    EXPECT_TRUE(share.list().empty());
    EXPECT_TRUE(fs::is_directory(dir));

    fs::create_directories(temp / "real");
    fs::create_symlink(temp / "real", temp / "via-link");
    // The trailing slash must not leave the folder name empty. The folder itself may be a link,
    // unlike the entries inside it.
    FileShare linked(temp / "via-link/");
    EXPECT_EQ(linked.folderName(), "via-link");
    EXPECT_EQ(upload("x.txt", Bytes{1}), FileShare::ChunkResult(FileShare::Saved{"x.txt"}));
    auto accept = linked.offer("y.txt", 1);
    ASSERT_TRUE(accept);
    // A whole upload in one chunk: offset 0 and `last` together, with the digest of its single
    // byte.
    VXFileChunk c{accept->transferID, 0, Bytes{5}, true, digestOf(Bytes{5})};
    EXPECT_EQ(linked.receive(c), FileShare::ChunkResult(FileShare::Saved{"y.txt"}));
    EXPECT_EQ(test::readFile(temp / "real/y.txt"), Bytes{5});
}

TEST(FileShareFolder, DefaultFolderAndMessages) {
    EXPECT_EQ(FileShare::defaultFolder().filename(), "Suvo");
    EXPECT_EQ(FileShare::defaultFolder().parent_path().filename(), "Downloads");
    EXPECT_EQ(FileShare::message(Failure::noSpace), "sem espaço no computador");
    EXPECT_EQ(FileShare::message(Failure::io), "erro ao gravar ou ler no computador");
    // Only the part after the last dot is the extension, so the number goes before ".c".
    EXPECT_EQ(FileShare::candidateName("a.b.c", 4), "a.b (4).c");
}

// Run only as the child of the test below: an upload that is killed midway.
TEST(FileShareChild, DISABLED_UploadsUntilKilled) {
    const char* folder = std::getenv("VX_FILESHARE_CHILD_FOLDER");
    // Without the variable there is no folder to work in, so a run by hand stops here.
    ASSERT_NE(folder, nullptr);
    FileShare share{folder};
    const Bytes data = test::seededBytes(300'000, 7);
    auto accept = share.offer("big.bin", data.size());
    ASSERT_TRUE(accept);
    auto chunks = chunksOf(accept->transferID, data);
    // Sends four of the five chunks and holds back the last, so the upload stays unfinished with
    // its partial file on disk.
    for (size_t i = 0; i + 1 < chunks.size(); ++i)
        share.receive(chunks[i]);
    // Tells the parent that the partial file is in place. The process then waits without end, and
    // only a signal stops it.
    ASSERT_EQ(::write(3, "ready\n", 6), 6);
    for (;;)
        ::pause();
}

TEST(FileShareKill, AnUploadKilledMidwayLeavesNothingUnderItsNameAndItsPartGoesOnceDead) {
    test::TempDir temp;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    test::SpawnRequest req;
    // Runs this same test binary again with a filter for the single child test, which is disabled
    // so that a normal run passes over it.
    req.argv = {"/proc/self/exe", "--gtest_filter=FileShareChild.DISABLED_UploadsUntilKilled",
                "--gtest_also_run_disabled_tests"};
    req.env = {{"VX_FILESHARE_CHILD_FOLDER", temp.path().string()}};
    req.passFd = fds[1];
    pid_t pid = test::spawnProcess(req);
    ::close(fds[1]);
    ASSERT_GT(pid, 0);
    pollfd p{fds[0], POLLIN, 0};
    // This process has closed its own write end, so a child that dies early ends the wait at once.
    // The read then gives 0 bytes instead of the 6 of "ready\n".
    ASSERT_EQ(::poll(&p, 1, 60'000), 1);
    char buf[8] = {};
    ASSERT_EQ(::read(fds[0], buf, sizeof buf), 6);
    ::close(fds[0]);
    // Another daemon starting on the same folder leaves a live upload alone.
    FileShare share{temp.path()};
    // Looks like a partial file but lacks the transfer number, so the clean-up must leave it alone
    // both times.
    test::writeFile(temp / ".suvo-x.part", Bytes{1});
    EXPECT_EQ(share.removeDeadPartials(), 0u);
    // SIGKILL cannot be caught, so the child has no chance to remove its own file.
    test::endProcess(pid, SIGKILL);

    auto names = allNames(temp.path());
    ASSERT_EQ(names.size(), 2u);
    // The set is sorted and '1' comes before 'x', so the first name is the child's partial file.
    EXPECT_TRUE(names.begin()->starts_with(".suvo-1-"));
    EXPECT_FALSE(fs::exists(temp / "big.bin"));
    EXPECT_TRUE(share.list().empty());
    // Once its process is gone, the next start removes it, and only what an upload names so.
    EXPECT_EQ(share.removeDeadPartials(), 1u);
    EXPECT_EQ(allNames(temp.path()), std::set<std::string>{".suvo-x.part"});
}

} // namespace
} // namespace vx
