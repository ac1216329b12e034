// What fernfall-render does to the files a user already has: outputs are
// regular files or absent, devices other than the null device and stdout are
// refused, links are followed, inputs are never replaced, a failed or
// interrupted run leaves every old output as it was, and a frame range writes
// one file per frame.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/render/RunTool.h"

extern char** environ;

namespace fernfall::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kExamples = FERNFALL_EXAMPLES_DIR;

// A small scene of one mesh source coloured from an image, so that every kind
// of input a scene names lies beside it.
fs::path SmallScene(const fs::path& folder, const std::string& frame = "1", int count = 20) {
    WriteText(folder / "tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    // A 1x1 binary PPM is no image stb reads; a 1x1 BMP is.
    const unsigned char bmp[] = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0,  54, 0, 0, 0, 40, 0, 0,   0, 1,
                                 0,   0,   0,  1, 0, 0, 0, 1, 0, 24, 0,  0, 0, 0, 0,  4, 0,   0, 0,
                                 0,   0,   0,  0, 0, 0, 0, 0, 0, 0,  0,  0, 0, 0, 0,  0, 255, 0, 0};
    WriteText(folder / "colour.bmp", std::string(reinterpret_cast<const char*>(bmp), sizeof bmp));
    json scene = json::parse(R"({
      "settings": { "ticksPerFrame": 160 },
      "sources": { "tri": { "kind": "mesh", "file": "tri.obj" } },
      "scatters": [ {
        "node": "5 Field", "sources": [ { "source": "tri" } ], "count": 20, "seed": 1,
        "area": { "width": 10, "length": 10 },
        "userData": { "color": { "image": "colour.bmp" } }
      } ]
    })");
    scene["scatters"][0]["count"] = count;
    scene["settings"]["frame"] =
        frame.find("..") == std::string::npos ? json(std::stoi(frame)) : json(frame);
    const fs::path file = folder / "scene.json";
    WriteText(file, scene.dump(2));
    return file;
}

bool StartsWith(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

// Devices and pipes as targets. The null device and stdout are written into;
// every other one is refused before anything is built and stays what it was.
TEST(RenderOutputs, DevicesAndPipesAreStreamedIntoOrRefused) {
    const fs::path folder = FreshFolder("outputs/devices");
    const fs::path scene = SmallScene(folder / "in");
    struct Case {
        const char* what;
        fs::path target;
        int status;
        const char* says;  // in stderr when refused
    };
    std::vector<Case> cases = {
        {"the null device", "/dev/null", 0, ""},
        {"a FIFO", folder / "pipe", 2, "is a FIFO"},
    };
    ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);
    const bool root = geteuid() == 0;
    if (root) {
        // Made here, so the test never touches the machine's own /dev.
        ASSERT_EQ(mknod((folder / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
        ASSERT_EQ(mknod((folder / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        cases.push_back(
            {"a device that is not the null device", folder / "full", 2, "is a character device"});
        cases.push_back({"a null device of its own", folder / "null", 0, ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat before {};
        ASSERT_EQ(stat(c.target.c_str(), &before), 0);
        const ToolRun run = RunRender({scene.string(), "--mi", c.target.string(), "--quiet"});
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status != 0) {
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        }
        struct stat after {};
        ASSERT_EQ(lstat(c.target.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << "replaced by a file";
        EXPECT_EQ(after.st_rdev, before.st_rdev);
    }
    if (!root) GTEST_SKIP() << "device nodes of its own need root";
}

TEST(RenderOutputs, StdoutGetsTheWholeTextAndNothingElse) {
    const fs::path folder = FreshFolder("outputs/stdout");
    const fs::path scene = SmallScene(folder);
    const ToolRun run = RunRender({scene.string(), "--mi", "/dev/stdout"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(StartsWith(run.out, "$include \"FernfallMental.mi\"")) << run.out.substr(0, 200);
    EXPECT_NE(run.out.find("instgroup"), std::string::npos);
    EXPECT_NE(run.err.find("wrote mi   /dev/stdout"), std::string::npos) << run.err;
    // A reader that goes away early: the run ends as a pipe's writer does,
    // and its staging (under TMPDIR for stdout) goes with it.
    const fs::path temporaries = FreshFolder("outputs/stdout-temporaries");
    const fs::path large = SmallScene(folder / "large", "1", 5000);
    const ToolRun closed =
        RunProgram("/bin/bash",
                   {"-c", std::string(FERNFALL_RENDER_TOOL) + " " + large.string() +
                              " --mi /dev/stdout --quiet | head -c 10 >/dev/null; "
                              "exit ${PIPESTATUS[0]}"},
                   {"TMPDIR=" + temporaries.string()});
    EXPECT_EQ(closed.status, 141) << closed.err;
    EXPECT_TRUE(fs::is_empty(temporaries));
    // The summary as JSON would land in the middle of the text.
    const ToolRun both = RunRender({scene.string(), "--mi", "/dev/stdout", "--json"});
    EXPECT_EQ(both.status, 2);
    EXPECT_TRUE(both.out.empty());
}

// The run ends without tearing its database down, so whatever is still
// buffered at its end must be out first: the summary on stdout whether that is
// a file or a pipe, a text streamed into stdout, every file in its place and
// no staging left. A summary that could not be written is no success.
TEST(RenderOutputs, NothingIsCutShortWhenTheRunEnds) {
    const fs::path folder = FreshFolder("outputs/end");
    const fs::path scene = SmallScene(folder / "in", "1", 3000);
    const std::string tool = FERNFALL_RENDER_TOOL;
    const ToolRun reference =
        RunRender({scene.string(), "--mi", (folder / "reference.mi").string(), "--quiet"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string referenceText = ReadText(folder / "reference.mi");
    ASSERT_GT(referenceText.size(), size_t{1} << 16);  // far past any stdio buffer
    struct Case {
        const char* what;
        std::string outputs;  // what the tool writes besides stdout
        std::string stdoutTo;
        bool summary;  // stdout carries the JSON summary, else the .mi
    };
    const fs::path out = folder / "out";
    const std::vector<Case> cases = {
        {"the summary into a file", "--mi " + (out / "a.mi").string(),
         "> " + (folder / "got").string(), true},
        {"the summary into a pipe", "--mi " + (out / "a.mi").string(),
         "| cat > " + (folder / "got").string(), true},
        {"the text into a file", "--gltf " + (out / "a.glb").string() + " --mi /dev/stdout",
         "> " + (folder / "got").string(), false},
        {"the text into a pipe", "--gltf " + (out / "a.glb").string() + " --mi /dev/stdout",
         "| cat > " + (folder / "got").string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        fs::create_directories(out);
        const ToolRun run =
            RunProgram("/bin/bash",
                       {"-c", "set -o pipefail; " + tool + " " + scene.string() + " " + c.outputs +
                                  (c.summary ? " --json" : "") + " --quiet " + c.stdoutTo});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string got = ReadText(folder / "got");
        if (c.summary) {
            const json summary = json::parse(got, nullptr, false);
            ASSERT_FALSE(summary.is_discarded()) << got;
            EXPECT_EQ(summary["outputs"]["mi"], (out / "a.mi").string());
            EXPECT_LE(summary["clock"]["started"].get<double>(),
                      summary["clock"]["outputsClosed"].get<double>());
            EXPECT_EQ(ReadText(out / "a.mi"), referenceText);
            EXPECT_EQ(FilesBelow(out), std::vector<std::string>{"a.mi"});
        } else {
            EXPECT_EQ(got, referenceText);
            EXPECT_EQ(FilesBelow(out), std::vector<std::string>{"a.glb"});
        }
    }
    // Outputs in place, but the summary went nowhere: the status says so.
    fs::remove_all(out);
    fs::create_directories(out);
    const ToolRun full = RunProgram(
        "/bin/bash", {"-c", tool + " " + scene.string() + " --mi " + (out / "a.mi").string() +
                                " --json --quiet > /dev/full"});
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_NE(full.err.find("stdout: writing failed"), std::string::npos) << full.err;
    EXPECT_EQ(ReadText(out / "a.mi"), referenceText);
}

// A link is followed: its target gets the new text and keeps its mode, and
// the link stays a link; so does a link whose target is not there yet.
TEST(RenderOutputs, LinksAreFollowedAndTheirTargetKeepsItsMode) {
    const fs::path folder = FreshFolder("outputs/links");
    const fs::path scene = SmallScene(folder / "in");
    fs::create_directories(folder / "real");
    WriteText(folder / "real" / "old.mi", "old");
    ASSERT_EQ(chmod((folder / "real" / "old.mi").c_str(), 0640), 0);
    fs::create_symlink("real/old.mi", folder / "old-link.mi");
    fs::create_symlink("real/new.mi", folder / "new-link.mi");
    for (const char* link : {"old-link.mi", "new-link.mi"}) {
        SCOPED_TRACE(link);
        const ToolRun run =
            RunRender({scene.string(), "--mi", (folder / link).string(), "--quiet"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(fs::is_symlink(folder / link));
        EXPECT_TRUE(StartsWith(ReadText(folder / link), "$include"));
    }
    struct stat kept {};
    ASSERT_EQ(stat((folder / "real" / "old.mi").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0640u);
    EXPECT_EQ(FilesBelow(folder / "real"), (std::vector<std::string>{"new.mi", "old.mi"}));
}

// Every file the scene reads is refused as an output, however it is spelt.
TEST(RenderOutputs, InputsAreNeverReplaced) {
    const fs::path folder = FreshFolder("outputs/inputs");
    const fs::path scene = SmallScene(folder);
    fs::create_hard_link(folder / "colour.bmp", folder / "same-image.png");
    fs::create_symlink("tri.obj", folder / "mesh-link.mi");
    // A scene text the tool wrote, with a declaration file of its own beside it.
    ASSERT_EQ(RunRender({scene.string(), "--mi", (folder / "text.mi").string(), "--quiet"}).status,
              0);
    WriteText(folder / "FernfallMental.mi",
              ReadText(fs::path(FERNFALL_RENDER_TOOL).parent_path() / "FernfallMental.mi"));
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        const char* says;
    };
    const std::string s = scene.string(), f = folder.string();
    const std::vector<Case> cases = {
        {"the mesh, spelt another way",
         {s, "--gltf", f + "/./tri.obj.glb", "--mi", f + "/../inputs/tri.obj"},
         "sources.tri"},
        {"the mesh through a link", {s, "--mi", f + "/mesh-link.mi"}, "sources.tri"},
        {"the image through a hard link", {s, "--png", f + "/same-image.png"}, "colour.bmp"},
        {"the scene itself", {s, "--mi", s}, "the scene"},
        {"a file the scene text includes",
         {f + "/text.mi", "--mi", f + "/FernfallMental.mi"},
         "includes"},
    };
    const std::vector<std::string> before = FilesBelow(folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
#if !defined(FERNFALL_HAVE_PREVIEW)
        if (std::find(c.arguments.begin(), c.arguments.end(), "--png") != c.arguments.end())
            continue;
#endif
        const std::string mesh = ReadText(folder / "tri.obj"),
                          image = ReadText(folder / "colour.bmp");
        const ToolRun run = RunRender(c.arguments);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find("would overwrite"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(ReadText(folder / "tri.obj"), mesh);
        EXPECT_EQ(ReadText(folder / "colour.bmp"), image);
        EXPECT_EQ(FilesBelow(folder), before);
    }
}

// The files a scene text includes are found wherever their line falls in
// the text: the tool searches it a megabyte at a time, so the table puts the
// line on either side of a block's end, split by it, or its blanks across it.
TEST(RenderOutputs, AnIncludeIsFoundWhereverItsLineFalls) {
    const fs::path folder = FreshFolder("outputs/includes");
    WriteText(folder / "inc.mi", "# included\n");
    constexpr size_t kBlock = size_t{1} << 20;
    // `n` bytes of comment lines, the last byte a line's end.
    auto filler = [](size_t n) {
        std::string text;
        while (text.size() + 64 < n) text += "# " + std::string(61, 'p') + "\n";
        text += std::string(n - text.size() - 1, '#') + "\n";
        return text;
    };
    const std::string line = "$include \"inc.mi\"";
    struct Case {
        const char* what;
        std::string text;
        bool includes;
    };
    const std::vector<Case> cases = {
        {"the first line", line + "\n" + filler(kBlock), true},
        {"after blanks", " \t " + line + "\n" + filler(100), true},
        {"split by a block's end", filler(kBlock - 5) + line + "\n", true},
        {"first in the next block", filler(kBlock) + line + "\n", true},
        {"its blanks across a block's end", filler(kBlock - 2) + "    " + line + "\n", true},
        {"the last line, without a line's end", filler(kBlock + 7) + line, true},
        {"after text on its line, across a block's end", filler(kBlock - 3) + "ab " + line + "\n",
         false},
        {"after text on its line", filler(200) + "x" + line + "\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(folder / "text.mi", c.text);
        const ToolRun run = RunRender(
            {(folder / "text.mi").string(), "--mi", (folder / "inc.mi").string(), "--quiet"});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.err.find("would overwrite the file \"" + (folder / "inc.mi").string() +
                               "\" that the scene text includes") != std::string::npos,
                  c.includes)
            << run.err;
        EXPECT_EQ(ReadText(folder / "inc.mi"), "# included\n");
    }
}

// A stage that fails after others have written: every old output stays as it
// was, and so does every folder.
TEST(RenderOutputs, AFailedStageLeavesEveryOldOutput) {
    const fs::path folder = FreshFolder("outputs/failed-stage");
    const fs::path scene = SmallScene(folder / "in");
    const fs::path out = folder / "out";
    for (const char* name : {"scene.mi", "scene.gltf", "scene.bin"}) WriteText(out / name, "old");
    const ToolRun run = RunRender({scene.string(), "--mi", (out / "scene.mi").string(), "--gltf",
                                   (out / "scene.gltf").string()},
                                  {"FERNFALL_RENDER_OUT_OF_MEMORY=glTF"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("glTF: out of memory while writing"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    for (const char* name : {"scene.mi", "scene.gltf", "scene.bin"})
        EXPECT_EQ(ReadText(out / name), "old") << name;
    EXPECT_EQ(FilesBelow(out), (std::vector<std::string>{"scene.bin", "scene.gltf", "scene.mi"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 3);
}

// Where root may write but nothing can be created, the run ends before it
// builds anything.
TEST(RenderOutputs, AFolderNothingCanBeCreatedInIsFoundFirst) {
    const fs::path folder = FreshFolder("outputs/proc");
    const fs::path scene = SmallScene(folder);
    const ToolRun run = RunRender({scene.string(), "--mi", "/proc/scene.mi"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("/proc"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("copies"), std::string::npos) << "built first:\n" << run.err;
}

// Leftovers of killed runs are removed by the next run of the same output;
// a temporary a living writer holds, and files that only look alike, stay.
TEST(RenderOutputs, StaleTemporariesOfTheSameOutputAreRemoved) {
    const fs::path folder = FreshFolder("outputs/stale");
    const fs::path scene = SmallScene(folder / "in");
    const fs::path out = folder / "out";
    WriteText(out / ".scene.mi.fernfall-tmp-99999-0", "left by a killed run");
    WriteText(out / ".scene.mi.fernfall-tmp-99998-3" / "scene.mi", "a killed run's staging");
    WriteText(out / ".scene.mi.tmp-1766700000-0", "an earlier version's temporary");
    WriteText(out / ".scene.mi.fernfall-tmp-4242-0", "a living writer's");
    WriteText(out / ".scene.mi.notes", "a user's");
    WriteText(out / ".other.mi.fernfall-tmp-99999-0", "another output's");
    const int held = open((out / ".scene.mi.fernfall-tmp-4242-0").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const ToolRun run = RunRender({scene.string(), "--mi", (out / "scene.mi").string(), "--quiet"});
    close(held);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(FilesBelow(out), (std::vector<std::string>{".other.mi.fernfall-tmp-99999-0",
                                                         ".scene.mi.fernfall-tmp-4242-0",
                                                         ".scene.mi.notes", "scene.mi"}));
}

// SIGINT, SIGTERM and SIGHUP (a closed terminal) in the middle of writing a
// million-copy .mi: the temporaries go, the old output stays, the status
// says which signal. A run that ignored SIGHUP from its start (nohup) is
// not ended by it.
TEST(RenderOutputs, AnInterruptInTheMiddleOfAMillionCopiesRemovesTheTemporaries) {
    const fs::path folder = FreshFolder("outputs/interrupt");
    json million = json::parse(ReadText(kExamples / "million" / "million.json"));
    million["sources"]["spider"]["file"] =
        (kExamples / "meadow" / "meshes" / "spider" / "spider.obj").string();
    const fs::path scene = folder / "million.json";
    WriteText(scene, million.dump());
    const fs::path out = folder / "out";
    WriteText(out / "million.mi", "old");
    struct Case {
        int signal, status;
        bool ignoredAtStart;  // as under nohup: the run goes on to the end
    };
    // The run ends by _exit from its handler, mid-write, with threads it has
    // not joined (a helper done with its work waits for the writer to join
    // it): under ThreadSanitizer that is a thread leak by design, and
    // reporting it would end the run with the sanitizer's own status.
    const char* sanitizer = std::getenv("TSAN_OPTIONS");
    const std::string tsanOptions = std::string("TSAN_OPTIONS=") +
                                    (sanitizer != nullptr ? std::string(sanitizer) + ":" : "") +
                                    "report_thread_leaks=0";
    std::vector<char*> environment{const_cast<char*>(tsanOptions.c_str())};
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "TSAN_OPTIONS=", 13) != 0) environment.push_back(*entry);
    environment.push_back(nullptr);
    for (const Case c : {Case{SIGTERM, 143, false}, Case{SIGINT, 130, false},
                         Case{SIGHUP, 129, false}, Case{SIGHUP, 0, true}}) {
        SCOPED_TRACE(c.signal);
        SCOPED_TRACE(c.ignoredAtStart);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.ignoredAtStart) signal(c.signal, SIG_IGN);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            const std::string target = (out / "million.mi").string();
            const char* argv[] = {FERNFALL_RENDER_TOOL, scene.c_str(), "--mi", target.c_str(),
                                  nullptr};
            execve(FERNFALL_RENDER_TOOL, const_cast<char* const*>(argv), environment.data());
            _exit(127);
        }
        // Until the staged text has grown past a few megabytes: mid-write.
        bool writing = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!writing && std::chrono::steady_clock::now() < deadline) {
            std::error_code ignored;
            for (const auto& entry : fs::recursive_directory_iterator(out, ignored))
                if (entry.is_regular_file(ignored) && entry.path().filename() != "million.mi" &&
                    entry.file_size(ignored) > (4u << 20))
                    writing = true;
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(child, c.signal);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(writing) << "the .mi never started";
        ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal itself";
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(FilesBelow(out), std::vector<std::string>{"million.mi"});
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
        if (c.ignoredAtStart)
            EXPECT_GT(fs::file_size(out / "million.mi"), size_t{100} << 20);
        else
            EXPECT_EQ(ReadText(out / "million.mi"), "old");
    }
}

// A frame range writes one file per frame, numbered where the name has a run
// of #; without one, the range is refused before anything is built.
TEST(RenderOutputs, AFrameRangeWritesOneFilePerFrame) {
    const fs::path folder = FreshFolder("outputs/frames");
    const fs::path scene = SmallScene(folder / "in", "1..3");
    const fs::path out = folder / "out";
    fs::create_directories(out);
    const ToolRun range = RunRender({scene.string(), "--mi", (out / "shot.####.mi").string(),
                                     "--gltf", (out / "shot.#.gltf").string(), "--json"});
    ASSERT_EQ(range.status, 0) << range.err;
    EXPECT_EQ(FilesBelow(out),
              (std::vector<std::string>{"shot.0001.mi", "shot.0002.mi", "shot.0003.mi",
                                        "shot.1.bin", "shot.1.gltf", "shot.2.bin", "shot.2.gltf",
                                        "shot.3.bin", "shot.3.gltf"}));
    const json summary = json::parse(range.out);
    ASSERT_EQ(summary["frames"].size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const json& frame = summary["frames"][i];
        EXPECT_EQ(frame["frame"], i + 1);
        EXPECT_EQ(frame["instances"], 20) << "one frame's copies, not the range's";
        EXPECT_EQ(frame["outputs"]["mi"],
                  (out / ("shot.000" + std::to_string(i + 1) + ".mi")).string());
        EXPECT_NE(range.err.find("frame " + std::to_string(i + 1) + ": 20 instances"),
                  std::string::npos)
            << range.err;
    }
    // Each file holds its own frame: 20 instances, not 60.
    const std::string text = ReadText(out / "shot.0002.mi");
    size_t instances = 0;
    for (size_t at = text.find("\ninstance "); at != std::string::npos;
         at = text.find("\ninstance ", at + 1))
        ++instances;
    EXPECT_EQ(instances, 20u);

    const fs::path single = folder / "single";
    fs::create_directories(single);
    const ToolRun one = RunRender(
        {scene.string(), "--frame", "7", "--mi", (single / "shot.###.mi").string(), "--quiet"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(FilesBelow(single), std::vector<std::string>{"shot.007.mi"});

    const fs::path refused = folder / "refused";
    fs::create_directories(refused);
    const ToolRun flat = RunRender({scene.string(), "--mi", (refused / "shot.mi").string()});
    EXPECT_EQ(flat.status, 2);
    EXPECT_NE(flat.err.find("frames 1 to 3"), std::string::npos) << flat.err;
    EXPECT_NE(flat.err.find("#"), std::string::npos) << flat.err;
    EXPECT_TRUE(FilesBelow(refused).empty());
}

}  // namespace
}  // namespace fernfall::testing
