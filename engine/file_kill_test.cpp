// The client killed (SIGKILL) at each write step of its four files: the file then holds
// the old or the new content, never a mix, and the next write leaves no temporary file.
#include "app/app_folder.h"
#include "app/client_state.h"
#include "app/settings.h"
#include "common/scramble.h"
#include "engine/app_catalogue.h"
#include "engine/line_catalogue.h"
#include "engine/safe_file.h"
#include "platform/file_replace.h"

#include "common/test_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace norvela {
namespace {

namespace fs = std::filesystem;

struct FileWriter {
    std::string name;
    // Writes version 1 or 2 of the file in `folder`; true when it was put in place.
    std::function<bool(const fs::path& folder, int version)> write;
    // The content as compared: scrambled texts differ with every save.
    std::function<std::string(const std::string&)> comparable = [](const std::string& text) { return text; };
};

// Cuts from "passwd " through the newline that ends its line, so "a\npasswd X\nb\n" compares as
// "a\nb\n"; a text without that key comes back whole.
std::string withoutPasswordLine(const std::string& text) {
    const auto start = text.find("passwd ");
    if (start == std::string::npos) return text;
    return text.substr(0, start) + text.substr(text.find('\n', start) + 1);
}

// Builds a JSON array of 40 names that carry the version: version 2 gives ["v2-0","v2-1", ...
// ,"v2-39"]. No name is shared between versions, so old and new content can't compare equal by
// accident, and the length spreads the file over several chunks.
std::string manyNames(int version) {
    std::string names = "[";
    for (int i = 0; i < 40; ++i) names += std::string(i ? "," : "") + "\"v" + std::to_string(version) + "-" + std::to_string(i) + "\"";
    return names + "]";
}

// Each entry's name must be the file its write function leaves in the folder: the test reads
// folder / name back and expects that one entry there.
std::vector<FileWriter> writers() {
    return {
        {"tovasker.ini",
         [](const fs::path& folder, int version) {
             setAppFolderForTests(folder.string());
             auto& s = ClientState::instance();
             // One digit repeated 80 times, '1' or '2', so this value alone is longer than a
             // 64-byte chunk and a cut can fall inside it.
             s.userName = "player" + std::string(80, static_cast<char>('0' + version));
             s.password = "password" + std::to_string(version);
             return saveSettings();
         },
         withoutPasswordLine},
        {"sp.bi",
         [](const fs::path& folder, int version) {
             const fs::path source = folder / ("source" + std::to_string(version));
             // The stream is a temporary, so it is flushed and closed at the end of this
             // statement, before loadSavedFilter opens the file.
             std::ofstream(source) << "{\"gprovince\":" << manyNames(version) << ",\"gcity\":" << manyNames(version)
                                    << ",\"tprovince\":" << manyNames(version) << "}";
             LineCatalogue catalogue;
             catalogue.loadSavedFilter(source.string());
             // Removed before the save, which is where the child gets killed; a source left behind
             // would be counted by entriesIn.
             fs::remove(source);
             return catalogue.saveFilter((folder / "sp.bi").string());
         },
         {}},
        {"brevornproxy.txt",
         [](const fs::path& folder, int version) {
             AppMap chosen;
             for (int i = 0; i < 30; ++i) chosen["game" + std::to_string(version) + "-" + std::to_string(i) + ".exe"] = {};
             return saveSelection((folder / "brevornproxy.txt").string(), chosen);
         },
         [](const std::string& text) { return unscrambleText(text); }},
        {"update.ini",
         [](const fs::path& folder, int version) {
             const std::string text = "{\n   \"content\" : \"IP\",\n   \"download_exe\" : \"http://127.0.0.1/v" +
                                      std::to_string(version) + std::string(200, 'x') + "\",\n   \"title\" : \"t\"\n}\n\n";
             return platform::replaceFileContent((folder / "update.ini").string(), text);
         },
         {}},
    };
}

// Runs the writer in a child that kills itself at `step`: before chunk `step` (0, 1, ...)
// of the temporary file, or right before the rename when step is -1.
bool killedWhileWriting(const FileWriter& writer, const fs::path& folder, int step) {
    // The hooks are set in the child's copy of the process only, so the parent's own writes before
    // and after run to the end undisturbed.
    const pid_t child = fork();
    if (child == 0) {
        if (step >= 0) {
            platform::setWriteFaultHookForTests([step](std::size_t written, std::size_t) {
                // The hook gets the bytes written so far: step 0 kills at the first call, step 2
                // once 128 bytes are written. SIGKILL can't be caught, so no destructor or cleanup
                // code of the writer runs.
                if (written >= static_cast<std::size_t>(step) * 64) raise(SIGKILL);
                return true;
            });
        } else {
            platform::setBeforeRenameHookForTests([] { raise(SIGKILL); });
        }
        writer.write(folder, 2);
        // _exit skips the exit handlers and static destructors the child inherited from the test
        // process. The normal exit makes the function return false, which the test reports as a
        // failure.
        _exit(0);  // the step was past the end of the content
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A normal exit or a death by another signal, such as a crash in the writer, doesn't count as
    // the planned kill.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::size_t entriesIn(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
}

TEST(KillMatrix, EveryWriteStepLeavesOldOrNewContentAndNoTemporaryPile) {
    // Taken by value, because an empty comparable is filled in on this copy.
    for (FileWriter writer : writers()) {
        // Entries written with {} for comparable replace the member's default with an empty
        // function, and calling that would throw std::bad_function_call.
        if (!writer.comparable) writer.comparable = [](const std::string& text) { return text; };
        const auto same = [&](const std::string& a, const std::string& b) { return writer.comparable(a) == writer.comparable(b); };
        // The process id keeps test runs going on at the same time out of each other's folders.
        const fs::path root = fs::temp_directory_path() / ("nv_kill_" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "new");
        ASSERT_TRUE(writer.write(root / "new", 2)) << writer.name;
        const std::string newContent = test::readFile(root / "new" / writer.name);
        // Rounded up to whole chunks: 130 bytes give (130 + 63) / 64 = 3. The check below thus
        // asks for at least 129 bytes, so that there is a first, a middle and a last chunk to die
        // before.
        const int chunks = static_cast<int>((newContent.size() + 63) / 64);
        ASSERT_GE(chunks, 3) << writer.name << " is too short to be cut";

        // Step -1 is the kill before the rename; the others reach up to the last chunk, for 130
        // bytes at 0, 64 and 128 bytes written. A step equal to chunks would lie past the content
        // and the child would live.
        for (int step = -1; step < chunks; ++step) {
            const fs::path folder = root / ("step" + std::to_string(step));
            fs::create_directories(folder);
            ASSERT_TRUE(writer.write(folder, 1));
            const std::string oldContent = test::readFile(folder / writer.name);
            ASSERT_TRUE(killedWhileWriting(writer, folder, step)) << writer.name << " step " << step;
            const std::string after = test::readFile(folder / writer.name);
            EXPECT_TRUE(after == oldContent || same(after, newContent)) << writer.name << " step " << step;
            // Stricter than the line above: no step lets the rename happen, so the old file must
            // be unchanged byte for byte, scrambled parts included.
            EXPECT_EQ(after, oldContent) << "the rename is the last step";
            // The killed writer's temporary file goes with the next write.
            ASSERT_TRUE(writer.write(folder, 2));
            EXPECT_TRUE(same(test::readFile(folder / writer.name), newContent)) << writer.name << " step " << step;
            EXPECT_EQ(entriesIn(folder), 1u) << writer.name << " step " << step;
        }
        // The tovasker.ini writer pointed this process at a folder under root, which is about to
        // be deleted.
        setAppFolderForTests({});
        fs::remove_all(root);
    }
}

}  // namespace
}  // namespace norvela
