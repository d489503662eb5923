// The settings file: the INI reader on arbitrary files, and a whole settings load into the decoder's
// parameter tree. What is read, written and read again must be the same: the reader's map survives the
// writer, and a loaded tree saves a file that loads back into the same tree.
//
// Input: the file's bytes, whole. Its first byte also chooses whether the tree is loaded (odd) or only
// the reader runs (even), so that the quick reader runs alone on half of them.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "FuzzInput.h"
#include "model/DecoderModelTestSupport.h"
#include "model/IniFile.h"
#include "model/SettingsFile.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "settings fuzz: %s\n", what);
    __builtin_trap();
}

// Shows the first line where the two settings texts part.
void expectSame(const std::string& expected, const std::string& actual, const char* what) {
    if (actual == expected) {
        return;
    }
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) {
        ++at;
    }
    const size_t lineEnd = expected.rfind('\n', at);
    const size_t from = lineEnd == std::string::npos ? 0 : lineEnd + 1;
    std::fprintf(stderr, "expected: %s\nactual:   %s\n", expected.substr(from, 120).c_str(),
                 actual.substr(from, 120).c_str());
    fail(what);
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void writeFile(const std::string& path, const std::string& text) {
    writeFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The decoder's tree on a settings object in a folder of its own, kept from run to run: a build takes
// far longer than a load.
struct Tree {
    Tree() {
        fixture = std::make_unique<modeltest::DecoderFixture>();
        fixture->settings->logger().addSink(std::make_shared<fuzzing::DiscardingSink>());
        fixture->settings->logger().enable();
        folder = fixture->dir.str();
        defaults = serializeIni(*fixture->model, ID_SAVE_TOTALINI, false);
        writeFile(folder + "/defaults.ini", defaults);
    }

    bool load(const std::string& path) { return fixture->model->loadSettings(path.c_str(), *fixture->settings); }
    std::string save() { return serializeIni(*fixture->model, ID_SAVE_TOTALINI, false); }

    std::unique_ptr<modeltest::DecoderFixture> fixture;
    std::string folder;
    std::string defaults;
};


void checkReaderRoundTrip(const std::string& folder, const uint8_t* data, size_t size) {
    const std::string input = folder + "/input.ini";
    const std::string again = folder + "/again.ini";
    writeFile(input, data, size);
    IniMap first;
    if (!readIniFile(input.c_str(), first)) {
        fail("an existing file was not read");
    }
    writeFile(again, formatIniText(first));
    IniMap second;
    if (!readIniFile(again.c_str(), second) || second != first) {
        fail("the reader's map changed on its way through the writer");
    }
    // The escapes of the writer, undone by the reader, give back every value.
    for (const auto& [section, keys] : first) {
        for (const auto& [key, value] : keys) {
            std::string text = value;
            escapeLineBreaks(escapeBackslashes(text));
            if (unescapeBackslashes(text) != value) {
                fail("an escaped value did not come back");
            }
        }
    }
}

void checkLoadRoundTrip(Tree& t, const uint8_t* data, size_t size) {
    const std::string input = t.folder + "/load.ini";
    const std::string saved = t.folder + "/saved.ini";
    writeFile(input, data, size);
    if (!t.load(input)) {
        fail("an existing settings file was not loaded");
    }
    t.fixture->commit();
    t.fixture->refresh();
    const std::string first = t.save();
    writeFile(saved, first);
    if (!t.load(saved)) {
        fail("a saved settings file was not loaded");
    }
    expectSame(first, t.save(), "a saved settings file loaded into a different tree");
    t.fixture->target->take();
}

// The next load starts from the defaults. Loading the defaults file gives most of them back, but not all:
// a choice that keeps names it does not list (the multicast interface) ignores the empty text of its
// "Automatic", as every value kind ignores an empty text. Then the tree is built anew.
void backToDefaults(std::unique_ptr<Tree>& t) {
    if (!t->load(t->folder + "/defaults.ini")) {
        fail("the defaults file was not loaded");
    }
    if (t->save() != t->defaults) {
        t = std::make_unique<Tree>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<Tree> t = std::make_unique<Tree>();
    checkReaderRoundTrip(t->folder, data, size);
    if (size > 0 && (data[0] & 1) != 0) {
        checkLoadRoundTrip(*t, data, size);
        backToDefaults(t);
    }
    return 0;
}
