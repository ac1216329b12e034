// Scene text read with threads reading instances ahead: the database it
// makes, and the fault it reports, are those of a reader on one thread.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "standin/renderer/SceneTextLexer.h"
#include "tests/standin_renderer/RendererTest.h"

namespace fernfall::standin::testing {
namespace {

class SceneTextReadTest : public RendererTest {
protected:
    void TearDown() override {
        SetSceneTextThreads(0);
        SetSceneTextFilePiece(0);
        RendererTest::TearDown();
    }

    // Reads `text` into a fresh database on `threads` threads; it must read.
    void ReadAfresh(const std::string& text, unsigned threads) {
        ResetRenderer();
        SetSceneTextThreads(threads);
        const SceneTextParse parse = ParseSceneText(text.c_str(), nullptr, nullptr);
        ASSERT_EQ(parse.ok, 1) << parse.errorLine << ": " << parse.errorMessage;
        ExpectNoViolation();
    }
};

constexpr char kObject[] =
    "object \"o\"\n\tgroup\n\t\t0 0 0\n\t\t1 0 0\n\t\t0 1 0\n\t\tv 0\n\t\tv 1\n"
    "\t\tv 2\n\t\tp 0 1 2\n\tend group\nend object\n";

// The object "o", then `text` again and again: enough that the threads
// read most of it ahead.
std::string AfterAnObject(const std::string& text) {
    std::string all = kObject;
    for (int copy = 0; copy < 400; ++copy) all += text;
    return all;
}

// A file's text is read while it arrives. Pieces of a few bytes, read on
// one thread, arrive slower than the reader reads: it waits at every one,
// with tokens of every kind cut at their ends. 0 is the reader's own size;
// one larger than any file is the whole file at once.
constexpr size_t kFilePieces[] = {0, 61, SIZE_MAX};

std::filesystem::path WriteTemporary(const char* name, const std::string& text) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() / name;
    std::ofstream out(file, std::ios::binary);
    out << text;
    return file;
}

std::string Number(int i, int k) {
    // Every spelling a number may take in the text.
    static const char* const kForms[] = {"%d.25", "-%d", "+%d", "%de-3", "-0", "%d.5e+2"};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, kForms[(i + k) % 6], i % 1000 + k);
    return buffer;
}

// A text in the writer's layout, mostly, with what a hand may write mixed
// in: names needing escapes, a statement in the middle of a line, comments
// inside statements, names defined again, instances of instances, proxies,
// user data shared and user data spread over several byte strings.
struct GeneratedText {
    std::string text;
    size_t instances = 0;
    int lines = 0;
};

GeneratedText Generate(int count, const std::string& prefix) {
    std::ostringstream out;
    out << "declare shader boolean \"proxy\" (\n\tstring \"object_filename\"\n)\n\tversion 4\n"
           "end declare\n\n"
           "shader \"p.mib\" \"proxy\" (\n\t\"object_filename\" \"p.mib\"\n)\n\n"
           "material \"m\"\nend material\n\n"
           "object \"o1\"\n\tvisible on\n\tgroup\n\t\t0 0 0\n\t\t1 0 0\n\t\t0 1 0\n"
           "\t\tv 0\n\t\tv 1\n\t\tv 2\n\t\tc \"m\" 0 1 2\n\tend group\nend object\n\n"
           "object \"o2\"\n\tgroup\n\t\t0 0 0\n\t\t0 0 1\n\t\t0 1 0\n"
           "\t\tv 0\n\t\tv 1\n\t\tv 2\n\t\tp 0 1 2\n\tend group\nend object\n\n";
    std::vector<std::string> names;  // as written, escapes and all
    std::set<std::string> defined;
    for (int i = 0; i < count; ++i) {
        std::string name = prefix + std::to_string(i);
        if (i % 17 == 8) name = prefix + "\\\"" + std::to_string(i) + "\\\\";
        if (i % 29 == 28) name = prefix + std::to_string(i - 2);  // defined again
        if (i % 3 == 0) {
            out << "data \"" << prefix << "d" << i << "\" 16 [ '";
            for (int b = 0; b < 16; ++b) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", (i * 7 + b) & 255);
                out << hex << (b == 7 && i % 2 == 0 ? "' '" : "");
            }
            out << "' ]\n\n";
        }
        if (i % 23 == 0) out << "data \"" << prefix << "x" << i << "\" 4 [ 'a1b2c3d4' ] ";
        out << "instance \"" << name << "\" ";
        if (i % 11 == 3)
            out << "geometry \"p.mib\"";
        else if (i % 13 == 4 && !names.empty())
            out << '"' << names.back() << '"';
        else
            out << (i % 2 != 0 ? "\"o1\"" : "\"o2\"");
        out << "\n\ttransform";
        for (int k = 0; k < 16; ++k) out << ' ' << Number(i, k);
        if (i % 19 == 0) out << "\n# a note in the middle\n";
        out << "\n\tlocal_to_global";
        for (int k = 0; k < 16; ++k) out << ' ' << Number(i + 1, k);
        if (i % 5 == 0) out << "\n\tmaterial \"m\"";
        if (i % 7 == 0) out << "\n\tvisible off\n\tshadow 0\n\ttrace on";
        if (i % 2 == 0) out << "\n\tdata \"" << prefix << "d" << i / 6 * 3 << '"';
        if (i % 23 == 0) out << "\n\tdata \"" << prefix << "x" << i << '"';
        out << "\nend instance\n\n";
        if (defined.insert(name).second) names.push_back(name);
    }
    // Two groups, each member once, the latest instance of each name.
    for (int g = 0; g < 2; ++g) {
        out << "instgroup \"" << prefix << "group " << g << "\"\n";
        // Now and then two on a line, as a hand may put them.
        for (size_t i = g; i < names.size(); i += 2)
            out << "\t\"" << names[i] << (i % 50 < 2 ? "\"" : "\"\n");
        out << "end instgroup\n\n";
    }
    GeneratedText generated;
    generated.text = out.str();
    generated.instances = static_cast<size_t>(count);
    for (const char c : generated.text) generated.lines += c == '\n';
    return generated;
}

// A prefix and a number: a name as the tests make many of them.
std::string Named(const char* prefix, int i) {
    std::string name = prefix;
    name += std::to_string(i);
    return name;
}

std::string Hex(const void* bytes, size_t size) {
    std::string out;
    char hex[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", static_cast<const unsigned char*>(bytes)[i]);
        out += hex;
    }
    return out;
}

// Everything a reader makes, tags as they are: the same operations in the
// same order give the same tags.
std::string Snapshot() {
    std::ostringstream s;
    s << "objects " << ObjectCount() << " calls " << FunctionCallCount() << " materials "
      << MaterialCount() << '\n';
    for (size_t i = 0; i < InstanceCount(); ++i) {
        const InstanceInfo info = InstanceAt(i);
        s << info.tag << ' ' << info.name << ' ' << info.nameFile << ':' << info.nameLine << ' '
          << info.item << ' ' << info.parameters << ' ' << info.resultGroup << ' '
          << Hex(info.record, sizeof *info.record);
        const UserDataInfo data = UserDataWithTag(info.record->userdata);
        if (data.tag != 0) s << " data " << Hex(data.bytes, data.size);
        s << '\n';
    }
    for (size_t i = 0; i < ResultGroupCount(); ++i) {
        const ResultGroupInfo group = ResultGroupAt(i);
        s << "group " << group.tag << ':';
        for (size_t m = 0; m < group.instanceCount; ++m) s << ' ' << group.instances[m];
        s << '\n';
    }
    return s.str();
}

TEST_F(SceneTextReadTest, AnyNumberOfThreadsMakesTheSameDatabase) {
    const GeneratedText generated = Generate(3000, "n");
    SetSceneTextThreads(1);
    SceneTextParse parse = ParseSceneText(generated.text.c_str(), nullptr, nullptr);
    ASSERT_EQ(parse.ok, 1) << parse.errorLine << ": " << parse.errorMessage;
    ExpectNoViolation();
    const std::string one = Snapshot();
    // The text means what it was written to mean.
    ASSERT_EQ(InstanceCount(), generated.instances);
    EXPECT_STREQ(InstanceAt(8).name, "n\"8\\");
    EXPECT_EQ(InstanceAt(17).item, InstanceAt(16).tag);  // an instance of an instance
    EXPECT_EQ(InstanceAt(2).record->userdata, InstanceAt(4).record->userdata);
    EXPECT_NE(InstanceAt(0).record->userdata, InstanceAt(6).record->userdata);
    EXPECT_EQ(InstanceAt(0).record->visible, 0);
    EXPECT_EQ(InstanceAt(0).record->trace, 1);
    EXPECT_EQ(InstanceAt(0).record->tf.global_to_local[1], -1.0f);
    EXPECT_EQ(InstanceAt(0).record->tf.global_to_local[2], 2.0f);
    ASSERT_EQ(ResultGroupCount(), 2u);
    EXPECT_GT(ResultGroupAt(0).instanceCount + ResultGroupAt(1).instanceCount, 2800u);

    for (const unsigned threads : {2u, 3u, 8u, 0u}) {
        ResetRenderer();
        SetSceneTextThreads(threads);
        parse = ParseSceneText(generated.text.c_str(), nullptr, nullptr);
        ASSERT_EQ(parse.ok, 1) << threads << " threads: " << parse.errorLine << ": "
                               << parse.errorMessage;
        ExpectNoViolation();
        const std::string many = Snapshot();
        EXPECT_TRUE(many == one) << threads << " threads make another database";
    }
}

// A file's text is the reader's own: it gives back the pages it has read,
// and what it made must not have kept any of them.
TEST_F(SceneTextReadTest, AFileReadWithThreadsMakesTheSameDatabase) {
    const GeneratedText generated = Generate(3000, "n");
    SetSceneTextThreads(1);
    SceneTextParse parse = ParseSceneText(generated.text.c_str(), nullptr, nullptr);
    ASSERT_EQ(parse.ok, 1) << parse.errorLine << ": " << parse.errorMessage;
    const std::string one = Snapshot();
    const std::filesystem::path file =
        WriteTemporary("fernfall-standin-read-with-threads.mi", generated.text);
    for (const size_t piece : kFilePieces) {
        SetSceneTextFilePiece(piece);
        for (const unsigned threads : {1u, 8u}) {
            ResetRenderer();
            SetSceneTextThreads(threads);
            parse = ParseSceneTextFile(file.string().c_str(), nullptr, nullptr);
            EXPECT_EQ(parse.ok, 1) << threads << " threads, pieces of " << piece << ": "
                                   << parse.errorLine << ": " << parse.errorMessage;
            EXPECT_TRUE(Snapshot() == one)
                << threads << " threads, pieces of " << piece << " make another database";
        }
    }
    std::filesystem::remove(file);
}

// The reader's text ends at a NUL byte, but a file goes on past it: a file
// holding one is refused at the NUL's line, with what came before it read,
// unless a fault before that line was met first.
TEST_F(SceneTextReadTest, AFileWithANulByteIsRefusedAtItsLine) {
    const GeneratedText before = Generate(1500, "a");
    const GeneratedText after = Generate(1500, "z");
    const std::string nul(1, '\0');
    struct Case {
        const char* where;
        std::string text;
        int line;
        const char* message;
    };
    const Case cases[] = {
        {"between statements", before.text + nul + "\n" + after.text, before.lines + 1,
         "a NUL byte"},
        {"inside an instance", before.text + "instance \"f\" \"o1\"" + nul + "\nend instance\n",
         before.lines + 1, "a NUL byte"},
        {"as the last byte", before.text + nul, before.lines + 1, "a NUL byte"},
        {"after a fault", "instance \"f\" \"nothing\" end instance\n" + before.text + nul, 1,
         "no object or instance \"nothing\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const std::filesystem::path file = WriteTemporary("fernfall-standin-read-nul.mi", c.text);
        for (const size_t piece : kFilePieces) {
            SetSceneTextFilePiece(piece);
            for (const unsigned threads : {1u, 8u}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, pieces of " +
                             std::to_string(piece));
                ResetRenderer();
                SetSceneTextThreads(threads);
                const SceneTextParse parse =
                    ParseSceneTextFile(file.string().c_str(), nullptr, nullptr);
                EXPECT_EQ(parse.ok, 0);
                EXPECT_EQ(parse.errorLine, c.line) << parse.errorMessage;
                EXPECT_NE(std::string(parse.errorMessage).find(c.message), std::string::npos)
                    << parse.errorMessage;
                if (c.line != 1) {
                    EXPECT_EQ(InstanceCount(), before.instances);
                }
            }
        }
        std::filesystem::remove(file);
    }
}

// An instance's data is the latest one defined under its name, whether it
// lies just before the instance, as the writer puts it, or further back,
// defined again since, or shown by an instance already.
TEST_F(SceneTextReadTest, DataIsTheLatestOfItsNameWhereverItLies) {
    const auto data = [](const char* name, const char* hex) {
        return std::string("data \"") + name + "\" 2 [ '" + hex + "' ]\n";
    };
    const auto instance = [](int i, const char* name) {
        return "instance \"i" + std::to_string(i) + "\" \"o\"\n\tdata \"" + name +
               "\"\nend instance\n";
    };
    struct Case {
        std::string text;
        std::vector<std::string> bytes;  // each instance's data
        std::vector<int> sameAs;         // the instance whose block it shows, or -1
    };
    const Case cases[] = {
        {data("a", "0101") + instance(0, "a"), {"0101"}, {-1}},
        {data("a", "0101") + data("b", "0202") + instance(0, "a"), {"0101"}, {-1}},
        {data("a", "0101") + data("b", "0202") + data("a", "0303") + data("c", "0404") +
             instance(0, "a"),
         {"0303"},
         {-1}},
        // The first lookup of an older block has the rest defined after it.
        {data("a", "0101") + data("b", "0202") + instance(0, "a") + data("a", "0303") +
             data("c", "0404") + instance(1, "a") + instance(2, "b") + instance(3, "c") +
             instance(4, "a"),
         {"0101", "0303", "0202", "0404", "0303"},
         {-1, -1, -1, -1, 1}},
        {data("a", "0101") + instance(0, "a") + data("b", "0202") + instance(1, "b") +
             instance(2, "a"),
         {"0101", "0202", "0101"},
         {-1, -1, 0}},
    };
    for (const Case& c : cases) {
        const std::string text = AfterAnObject(c.text);
        for (const unsigned threads : {1u, 8u}) {
            ASSERT_NO_FATAL_FAILURE(ReadAfresh(text, threads));
            ASSERT_EQ(InstanceCount(), 400 * c.bytes.size()) << c.text;
            for (size_t i = 0; i < InstanceCount(); ++i) {
                const size_t k = i % c.bytes.size();
                const miTag tag = InstanceAt(i).record->userdata;
                const UserDataInfo shown = UserDataWithTag(tag);
                EXPECT_EQ(Hex(shown.bytes, shown.size), c.bytes[k])
                    << threads << " threads, instance " << i << " of\n"
                    << c.text;
                if (c.sameAs[k] >= 0) {
                    const size_t first = i - k + static_cast<size_t>(c.sameAs[k]);
                    EXPECT_EQ(tag, InstanceAt(first).record->userdata)
                        << threads << " threads, instance " << i << " of\n"
                        << c.text;
                }
            }
        }
    }
}

// Names set again take their latest value, however the lookups are
// ordered: in the order set, which goes past the index, or any other.
TEST(SceneTextNameTableTest, FindsTheLatestSettingInAnyOrder) {
    using scenetext::MakeName;
    using scenetext::NameTable;
    // Set in this order; a name set again is set at the later place too.
    std::vector<std::string> sets;
    for (int i = 0; i < 3000; ++i) {
        sets.push_back(Named("n", i));
        if (i % 97 == 5) sets.push_back(Named("n", i));         // at once again
        if (i % 101 == 50) sets.push_back(Named("n", i - 40));  // later again
    }
    sets.push_back("n0");             // the first, set last
    std::vector<std::string> firsts;  // each name once, in the order first set
    std::set<std::string> seen;
    for (const std::string& n : sets)
        if (seen.insert(n).second) firsts.push_back(n);
    std::vector<std::string> lasts;  // each name once, in the order last set
    seen.clear();
    for (size_t i = sets.size(); i-- > 0;)
        if (seen.insert(sets[i]).second) lasts.insert(lasts.begin(), sets[i]);
    std::vector<std::string> reversed(firsts.rbegin(), firsts.rend());
    std::vector<std::string> everyOther, withStrangers;
    for (size_t i = 0; i < firsts.size(); i += 2) everyOther.push_back(firsts[i]);
    for (size_t i = 0; i < firsts.size(); ++i) {
        withStrangers.push_back(firsts[i]);
        if (i % 7 == 0) withStrangers.push_back(Named("stranger ", static_cast<int>(i)));
        if (i % 11 == 0) withStrangers.push_back(firsts[i]);  // asked twice
    }
    const std::pair<const char*, const std::vector<std::string>*> orders[] = {
        {"as first set", &firsts},
        {"as last set", &lasts},
        {"reversed", &reversed},
        {"every other", &everyOther},
        {"with strangers", &withStrangers},
        {"every setting", &sets}};

    NameTable<int> table;
    std::map<std::string, int> latest;
    for (size_t i = 0; i < sets.size(); ++i) {
        table.Set(MakeName(sets[i]), i % 3 == 0 ? sets.size() : 0) = static_cast<int>(i);
        latest[sets[i]] = static_cast<int>(i);
    }
    EXPECT_EQ(table.Count(), latest.size());
    for (const auto& [what, order] : orders) {
        size_t next = 0;
        for (const std::string& name : *order) {
            const auto it = latest.find(name);
            const int* byIndex = table.Find(MakeName(name));
            const int* inOrder = table.FindNext(MakeName(name), &next);
            if (it == latest.end()) {
                EXPECT_EQ(byIndex, nullptr) << what << ": " << name;
                EXPECT_EQ(inOrder, nullptr) << what << ": " << name;
                continue;
            }
            ASSERT_NE(byIndex, nullptr) << what << ": " << name;
            ASSERT_NE(inOrder, nullptr) << what << ": " << name;
            EXPECT_EQ(*byIndex, it->second) << what << ": " << name;
            EXPECT_EQ(inOrder, byIndex) << what << ": " << name;
        }
    }
}

// A group's members are the latest instances of their names, whether the
// group lists them in the order they were made, as the writer does, or in
// any other, with names made again in between.
TEST_F(SceneTextReadTest, AGroupHoldsTheLatestInstanceOfEachMemberInAnyOrder) {
    std::ostringstream text;
    text << kObject << '\n';
    std::vector<std::string> made;  // in the order made, names made again too
    const auto instance = [&](const std::string& name) {
        text << "instance \"" << name << "\" \"o\"\n\ttransform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1"
             << "\nend instance\n\n";
        made.push_back(name);
    };
    for (int i = 0; i < 4000; ++i) {
        instance(Named("i", i));
        if (i % 401 == 7) instance(Named("i", i));          // at once again
        if (i % 503 == 300) instance(Named("i", i - 200));  // later again
    }
    std::vector<std::string> firsts;
    std::set<std::string> seen;
    for (const std::string& n : made)
        if (seen.insert(n).second) firsts.push_back(n);
    // An instance is a member of one group at most: each takes a third.
    const size_t third = firsts.size() / 3;
    const std::vector<std::string> inOrder(firsts.begin(), firsts.begin() + third);
    const std::vector<std::string> reversed(firsts.rend() - 2 * third, firsts.rend() - third);
    std::vector<std::string> shuffled;
    for (size_t i = 0; i < firsts.size() - 2 * third; ++i)
        shuffled.push_back(firsts[2 * third + i * 7919 % (firsts.size() - 2 * third)]);
    const std::vector<std::string>* groups[] = {&inOrder, &reversed, &shuffled};
    for (size_t g = 0; g < std::size(groups); ++g) {
        text << "instgroup \"g" << g << "\"\n";
        for (const std::string& member : *groups[g]) text << "\t\"" << member << "\"\n";
        text << "end instgroup\n\n";
    }
    const std::string all = text.str();
    for (const unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        ASSERT_NO_FATAL_FAILURE(ReadAfresh(all, threads));
        ASSERT_EQ(InstanceCount(), made.size());
        std::map<std::string, miTag> latest;
        for (size_t i = 0; i < InstanceCount(); ++i) latest[InstanceAt(i).name] = InstanceAt(i).tag;
        ASSERT_EQ(ResultGroupCount(), std::size(groups));
        for (size_t g = 0; g < std::size(groups); ++g) {
            const ResultGroupInfo group = ResultGroupAt(g);
            ASSERT_EQ(group.instanceCount, groups[g]->size());
            for (size_t m = 0; m < group.instanceCount; ++m)
                ASSERT_EQ(group.instances[m], latest.at((*groups[g])[m]))
                    << "group " << g << ", member " << m << " \"" << (*groups[g])[m] << '"';
        }
    }
}

// An instance takes the same item, or the data just before it, as the one
// before it did only while nothing between made that name again: an object
// or data statement the threads leave to the reader (in the middle of a
// line), or the instance before named as the item itself.
TEST_F(SceneTextReadTest, WhatTheInstanceBeforeTookIsTakenAgainOnlyIfNothingMadeItAgain) {
    const auto instance = [](const char* name, const char* item, const char* data) {
        std::string text = std::string("instance \"") + name + "\" \"" + item + '"';
        if (data != nullptr) text += std::string("\n\tdata \"") + data + '"';
        return text + "\nend instance";
    };
    const std::string data = "data \"d\" 2 [ '0101' ]\n";
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"the same item and data", data + instance("a", "o", "d") + "\n" + instance("b", "o", "d")},
        {"the object made again between",
         instance("a", "o", nullptr) + " " + kObject + instance("b", "o", nullptr)},
        {"the instance before named as the item", instance("a", "o", nullptr) + "\n" +
                                                      instance("o", "o", nullptr) + "\n" +
                                                      instance("b", "o", nullptr)},
        {"the data made again between",
         data + instance("a", "o", "d") + " data \"d\" 2 [ '0202' ]\n" + instance("b", "o", "d")},
        {"other data between", data + "data \"e\" 2 [ '0303' ]\n" + instance("a", "o", "d")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = AfterAnObject(c.text + "\n\n");
        std::string one;
        for (const unsigned threads : {1u, 8u}) {
            ASSERT_NO_FATAL_FAILURE(ReadAfresh(text, threads));
            if (threads == 1)
                one = Snapshot();
            else
                EXPECT_TRUE(Snapshot() == one) << threads << " threads make another database";
        }
    }
}

// A fault far into a large text, where threads read ahead, with more text
// after it: the first fault in text order, at the line and in the words of
// a reader on one thread.
TEST_F(SceneTextReadTest, FaultsAreToldAtTheirLineAtAnyNumberOfThreads) {
    const std::string matrix = "\n\ttransform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";
    std::ostringstream group;
    for (int i = 0; i < 45; ++i) group << "instance \"q" << i << "\" \"o1\" end instance\n";
    group << "instgroup \"late\"";  // its 40th member is missing
    for (int i = 0; i < 45; ++i) {
        if (i == 39)
            group << "\n\t\"nobody\"";
        else
            group << "\n\t\"q" << i << '"';
    }
    group << "\nend instgroup";
    struct Case {
        std::string fault;
        int line;  // of the fault's text, from 1
        const char* message;
    };
    const Case cases[] = {
        {"instance \"f\" \"nothing\"" + matrix + "\nend instance", 1,
         "no object or instance \"nothing\""},
        {"instance \"f\" geometry \"nothing\"\nend instance", 1, "no function \"nothing\""},
        {"instance \"f\" \"o1\"" + matrix + "\n\tdata \"nothing\"\nend instance", 3,
         "no data \"nothing\""},
        {"instance \"f\" \"o1\"\n\tmaterial \"none\"\n\tdata \"nothing\"\nend instance", 2,
         "no material \"none\""},
        {"instance \"f\" \"o1\"\n\tdata \"nothing\"\n\tmaterial \"none\"\nend instance", 2,
         "no data \"nothing\""},
        {"instance \"f\" \"o1\"\n\ttransform 1 0 0 0 0 1 0 0 0 0 1 0 0 0 nan 1\nend instance", 2,
         "expected finite numbers"},
        {"instance \"f\" \"o1\"\n\ttransform 1 0 0\nend instance", 3, "expected 16 numbers"},
        {"data \"d\" 4 [ '0102'\n'03' ]", 2, "holds 3 bytes, not 4"},
        {"instance \"f\" \"nothing\" end instance\ninstance \"g\" \"o1\"\n\ttransform 1\n", 1,
         "no object or instance \"nothing\""},
        // A member is told at the line of the token before it.
        {group.str(), 45 + 40, "no instance \"nobody\""},
    };
    const GeneratedText before = Generate(1500, "a");
    const GeneratedText after = Generate(1500, "z");
    for (const Case& c : cases) {
        const std::string text = before.text + c.fault + "\n\n" + after.text;
        const std::filesystem::path file = WriteTemporary("fernfall-standin-read-fault.mi", text);
        std::string first;
        // In memory, then from a file, read as it arrives.
        for (const size_t piece : {SIZE_MAX, size_t{0}, size_t{61}}) {
            SetSceneTextFilePiece(piece == SIZE_MAX ? 0 : piece);
            for (const unsigned threads : {1u, 8u}) {
                SCOPED_TRACE(std::to_string(threads) + " threads" +
                             (piece == SIZE_MAX ? std::string(", in memory")
                                                : ", pieces of " + std::to_string(piece)));
                ResetRenderer();
                SetSceneTextThreads(threads);
                const SceneTextParse parse =
                    piece == SIZE_MAX ? ParseSceneText(text.c_str(), nullptr, nullptr)
                                      : ParseSceneTextFile(file.string().c_str(), nullptr, nullptr);
                EXPECT_EQ(parse.ok, 0) << c.fault;
                EXPECT_EQ(parse.errorLine, before.lines + c.line)
                    << c.fault << ": " << parse.errorMessage;
                EXPECT_NE(std::string(parse.errorMessage).find(c.message), std::string::npos)
                    << parse.errorMessage;
                if (first.empty())
                    first = parse.errorMessage;
                else
                    EXPECT_EQ(parse.errorMessage, first) << c.fault;
            }
        }
        std::filesystem::remove(file);
    }
}

}  // namespace
}  // namespace fernfall::standin::testing
