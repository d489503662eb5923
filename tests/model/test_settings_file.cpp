/*
 * Pins down how a parameter tree becomes settings text, reaches a file and comes back. The
 * serializer tests compare exact text; the file tests save one tree and load a second, freshly
 * built one, so that whatever matches afterwards came through the file and not from memory. Values
 * that should survive are set away from their defaults, and values that should be ignored are
 * checked against those defaults. The failure tests share a fixture that captures log messages,
 * because a save reports trouble both by its result and in the log. The last tests work on
 * snapshots and change counts directly, where the order of taking, stamping and writing a snapshot
 * decides the outcome.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "log/Logger.h"
#include "log/SettingsPaths.h"
#include "log/SonmarixInstanceConfig.h"
#include "model/ModelTestSupport.h"
#include "model/SettingsFile.h"
#include "model/SettingsSaves.h"
#include "params/IdName.h"
#include "support/CaptureSink.h"
#include "support/TempDir.h"

namespace {

using modeltest::fileMode;
using modeltest::MultiValueParam;
using modeltest::PagedTextParam;
using modeltest::TreeFixture;
using modeltest::writeText;
using testsupport::CaptureSink;
using testsupport::readFile;
using testsupport::TempDir;

// These names serve as page names in the tree and appear again, spelled out, as section headers in
// the expected and hand-written texts, so a change here has to be made there too.
constexpr const char* kWeb = "Web interface";
constexpr const char* kDecoder = "Ardune Sonmarix Decoder";
constexpr const char* kFm = "FM output sound card";

// A small tree in the shape of the decoder's: parameters of several pages interleaved, some of them not
// saved.
struct SmallTree : TreeFixture {
    // Adds the pages in the order web, FM, decoder, with one FM parameter ahead of the decoder
    // page and the texts mixed with numbers, so sorted output cannot come from insertion order.
    // The start values 8080, 8854, "/0" and true are what later tests expect when a key was
    // ignored.
    SmallTree() {
        webEnabled = addBool(524, true, kWeb, "Enable web interface");
        webPort = addInt(525, 8080, kWeb, "Port");
        whitelist = addText(4121, "/0", kWeb, "Whitelist");
        // Has an empty display name and is not persistent, so no line for it may appear under the
        // FM section.
        tone = addBool(10174, false, kFm, "");
        tone->setPersistent(false);
        tilt = addBool(461, false, kFm, "Tilt correction - Enabled");
        decoderOn = addBool(4646, true, kDecoder, "Ardune Sonmarix Enabled");
        streamPort = addInt(4647, 8854, kDecoder, "Ardune Sonmarix Port");
        backupFile = addText(4649, "", kDecoder, "Backup file");
        // Has a proper name and page but is not persistent, which makes it the probe for values
        // leaking into the file or being read back from it.
        password = addText(11284, "", kDecoder, "Password (unsaved)");
        password->setPersistent(false);
        streamKey = addText(5350, "", kDecoder, "Stream hash key");
    }

    // Plain pointers to parameters made through the fixture's add functions; this struct never
    // deletes them.
    PBool* webEnabled;
    TestIntParam* webPort;
    PagedTextParam* whitelist;
    PBool* tone;
    PBool* tilt;
    PBool* decoderOn;
    TestIntParam* streamPort;
    PagedTextParam* backupFile;
    PagedTextParam* password;
    PagedTextParam* streamKey;
};

// setValue takes a non-const char*, so literals need the cast. It only drops the const: writing
// through the result would be undefined behaviour when the argument is a literal.
char* mutableText(const char* text) { return const_cast<char*>(text); }

// The password gets a value first, so its absence shows that it was skipped for not being
// persistent, not for being empty. Empty persistent texts do get a line, as "Backup file=" shows.
TEST(SettingsSerialize, WritesPersistentParametersUnderPageAndDisplayNameInByteOrder) {
    SmallTree tree;
    tree.password->setValue(mutableText("secret"));
    EXPECT_EQ(serializeIni(*tree.model, ID_SAVE_TOTALINI, false),
              "[Ardune Sonmarix Decoder]\n"
              "Ardune Sonmarix Enabled=1\n"
              "Ardune Sonmarix Port=8854\n"
              "Backup file=\n"
              "Stream hash key=\n"
              "[FM output sound card]\n"
              "Tilt correction - Enabled=0\n"
              "[Web interface]\n"
              "Enable web interface=1\n"
              "Port=8080\n"
              "Whitelist=/0\n");
}

// The third parameter shares page "P" and name "a" with the first, so a single line a=7 is written
// instead of a=5 followed by a=7. With the last argument true only "b" is left, since it alone was
// marked as not belonging to a preset.
TEST(SettingsSerialize, SkipPresetLeavesPresetParametersOutAndLaterDuplicatesWin) {
    TreeFixture tree;
    auto* inPreset = tree.addInt(1, 5, "P", "a");
    tree.addInt(2, 6, "P", "b")->setPresetParam(false);
    tree.addInt(3, 7, "P", "a");  // same page and name: replaces the first
    (void)inPreset;
    EXPECT_EQ(serializeIni(*tree.model, ID_SAVE_TOTALINI, false), "[P]\na=7\nb=6\n");
    EXPECT_EQ(serializeIni(*tree.model, ID_SAVE_TOTALINI, true), "[P]\nb=6\n");
}

TEST(SettingsSerialize, FurtherValuesFollowTheFirstUnlessTheirNameRepeats) {
    TreeFixture tree;
    // Within one parameter the first use of a name wins: "Gain" keeps its 2 and the 3 is dropped.
    // That is the reverse of two parameters sharing a name, where the later one wins. The line
    // feed in the second value must come out as a backslash and an "n", or the rest would start a
    // section of its own.
    tree.add(new MultiValueParam(&tree.root, tree.model->clientText, 7, "Eq", {"Band", "Gain", "Gain", "Q"},
                                 {"1", "2\n[Web interface]", "3", "a\\b"}));
    tree.addInt(8, 1, "Eq", "Zoom");
    // Further values are neither backslash-escaped nor left with a line feed of their own.
    EXPECT_EQ(serializeIni(*tree.model, ID_SAVE_TOTALINI, false),
              "[Eq]\nBand=1\nGain=2\\n[Web interface]\nQ=a\\b\nZoom=1\n");
}

// Each persistent value except decoderOn is moved off its start value, so a key lost on either
// side shows up as a default in the loaded tree.
TEST(SettingsFile, RoundTripThroughTheFileRestoresEveryValue) {
    TempDir dir;
    const std::string path = dir.str() + "/Sonmarix_Decoder.ini";
    SmallTree saved;
    ModelSync sync;
    saved.webEnabled->setValue(false);
    saved.webPort->setValue(9090);
    saved.whitelist->setValue(mutableText("10.0.0.0/8"));
    saved.tilt->setValue(true);
    saved.streamPort->setValue(9999);
    // The path holds "\n" as two characters, in "\new". Unless backslashes are doubled on saving,
    // loading would take that pair for a line feed.
    saved.backupFile->setValue(mutableText("C:\\audio\\new\\backup.wav"));
    saved.streamKey->setValue(mutableText("00112233445566778899aabbccddeeff"));
    saved.password->setValue(mutableText("never saved"));
    ASSERT_EQ(saveSettings(*saved.model, sync, path.c_str(), nullptr), 0);

    const std::string text = readFile(path);
    // In the file each backslash is doubled, so the line reads C:\\audio\\new\\backup.wav; the
    // literal here doubles them once more for C++.
    EXPECT_NE(text.find("Backup file=C:\\\\audio\\\\new\\\\backup.wav\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("never saved"), std::string::npos);
    // Only the settings file is left: the ".NEW" and ".bak" companions are gone.
    EXPECT_EQ(testsupport::fileNames(dir.path()), std::set<std::string>{"Sonmarix_Decoder.ini"});

    SmallTree loaded;
    ASSERT_TRUE(loadSettings(*loaded.model, sync, path.c_str(), nullptr));
    EXPECT_FALSE(loaded.webEnabled->value());
    EXPECT_EQ(loaded.webPort->value(), 9090);
    EXPECT_EQ(loaded.whitelist->text(), "10.0.0.0/8");
    EXPECT_TRUE(loaded.tilt->value());
    EXPECT_TRUE(loaded.decoderOn->value());
    EXPECT_EQ(loaded.streamPort->value(), 9999);
    EXPECT_EQ(loaded.backupFile->text(), "C:\\audio\\new\\backup.wav");
    EXPECT_EQ(loaded.streamKey->text(), "00112233445566778899aabbccddeeff");
    // The saved tree had a password, but the file has no line for it, so the new tree keeps its
    // empty one.
    EXPECT_EQ(loaded.password->text(), "");
    // The loading flag in the shared ModelSync must be down again once the load returns.
    EXPECT_FALSE(sync.loading.load());

    // Saving what was loaded gives the same file again.
    ASSERT_EQ(saveSettings(*loaded.model, sync, path.c_str(), nullptr), 0);
    EXPECT_EQ(readFile(path), text);
}

// A text value containing what looks like a section and keys must stay one value; otherwise it
// could change the web port and switch the web interface off on the next load.
TEST(SettingsFile, TextWithLineFeedsCannotStartAKeyOrSection) {
    TempDir dir;
    const std::string path = dir.str() + "/s.ini";
    SmallTree saved;
    ModelSync sync;
    // Holds three real line feeds and ends in a literal backslash followed by "n". The two must be
    // written differently to be told apart on loading.
    const char* hostile = "x\n[Web interface]\nPort=1\nEnable web interface=0\\n";
    saved.backupFile->setValue(mutableText(hostile));
    ASSERT_EQ(saveSettings(*saved.model, sync, path.c_str(), nullptr), 0);

    const std::string text = readFile(path);
    // Real line feeds become \n, while the literal backslash and "n" at the end become \\n. The
    // only real line feed is the one that ends the line.
    EXPECT_NE(text.find("Backup file=x\\n[Web interface]\\nPort=1\\nEnable web interface=0\\\\n\n"), std::string::npos)
        << text;
    SmallTree loaded;
    ASSERT_TRUE(loadSettings(*loaded.model, sync, path.c_str(), nullptr));
    // Still the start value: the "Port=1" inside the text was not read as a key.
    EXPECT_EQ(loaded.webPort->value(), 8080);
    EXPECT_TRUE(loaded.webEnabled->value());
    EXPECT_EQ(loaded.backupFile->text(), hostile);
}

// The reader also accepts files with CR LF line ends, so a carriage return at the end of a value
// must be saved in a form that is not mistaken for part of the line end.
TEST(SettingsFile, TextEndingInACarriageReturnSurvivesSaveAndLoad) {
    TempDir dir;
    const std::string path = dir.str() + "/s.ini";
    SmallTree saved;
    ModelSync sync;
    // Covers a carriage return at the end, one in the middle together with one before a line feed,
    // and one that is the whole value.
    const char* texts[] = {"cut\r", "a\rb\r\n", "\r"};
    for (const char* original : texts) {
        saved.backupFile->setValue(mutableText(original));
        ASSERT_EQ(saveSettings(*saved.model, sync, path.c_str(), nullptr), 0);
        // A new tree for each text, so a value left from the previous round cannot pass for a
        // loaded one.
        SmallTree loaded;
        ASSERT_TRUE(loadSettings(*loaded.model, sync, path.c_str(), nullptr));
        EXPECT_EQ(loaded.backupFile->text(), original);
    }
}

// Lines that match nothing are passed over without failing the load: it still returns true and
// applies the lines that do match. Section and key names must match exactly, in case and in
// blanks.
TEST(SettingsFile, HandWrittenFileLoadsWhatItCanAndKeepsTheRest) {
    TempDir dir;
    const std::string path = dir.str() + "/edited.ini";
    writeText(path,
              "; settings edited by hand\r\n"
              "Port=1111\r\n"                        // before any section: not the web page's key
              "[Web interface]\r\n"
              "Port= 9091\r\n"                       // a blank before the number still reads
              "enable web interface=0\r\n"           // wrong case: no such key
              "Whitelist =192.168.0.0/16\r\n"        // the blank belongs to the key: no such key
              "Unknown key=5\r\n"
              "[Ardune Sonmarix Decoder]\r\n"
              "Ardune Sonmarix Enabled=0\r\n"
              "Ardune Sonmarix Enabled=1\r\n"        // the second one counts
              "Ardune Sonmarix Port=\r\n"            // empty: the number keeps its value
              "Backup file=D:\\\\spots\\\\fill.wav\r\n"
              "Password (unsaved)=leaked\r\n"        // not a saved parameter: ignored
              "[FM output sound card\r\n"            // no "]": the empty section
              "Tilt correction - Enabled=1\r\n"
              "[Unknown page]\r\n"
              "Stream hash key=ffff\r\n");
    SmallTree tree;
    ModelSync sync;
    // The start value is true, the same as the second "Enabled" line gives. Setting it to false
    // first makes the check below prove that the line was applied.
    tree.decoderOn->setValue(false);
    ASSERT_TRUE(loadSettings(*tree.model, sync, path.c_str(), nullptr));
    // 9091 comes from the line inside the section; the 1111 above it belongs to no page.
    EXPECT_EQ(tree.webPort->value(), 9091);
    EXPECT_TRUE(tree.webEnabled->value());
    EXPECT_EQ(tree.whitelist->text(), "/0");
    EXPECT_TRUE(tree.decoderOn->value());
    // An empty value leaves a number as it was. A text behaves differently: an empty value there
    // is loaded as an empty text.
    EXPECT_EQ(tree.streamPort->value(), 8854);
    // The carriage return at the line end is gone and the doubled backslashes are single again.
    EXPECT_EQ(tree.backupFile->text(), "D:\\spots\\fill.wav");
    EXPECT_EQ(tree.password->text(), "");
    // The header without its "]" does not open the FM page, so the key after it finds no parameter
    // and the start value stays.
    EXPECT_FALSE(tree.tilt->value());
    EXPECT_EQ(tree.streamKey->text(), "");
}

// An odd number does not make the load fail. The switch starts as true, so reading "maybe" as 0 is
// visible as a change to false.
TEST(SettingsFile, BadNumbersAreLeftToTheParameterClass) {
    TempDir dir;
    const std::string path = dir.str() + "/bad.ini";
    writeText(path, "[Web interface]\nEnable web interface=maybe\nPort=80abc\n");
    SmallTree tree;
    ModelSync sync;
    ASSERT_TRUE(loadSettings(*tree.model, sync, path.c_str(), nullptr));
    // The classes read the leading integer: a word is 0, trailing letters are dropped.
    EXPECT_FALSE(tree.webEnabled->value());
    EXPECT_EQ(tree.webPort->value(), 80);
}

// A version from before 9.7 means texts are taken exactly as they stand in the file; 9.7 and
// later, no usable version, or 0 mean that they are unescaped. The comparison is numeric: 10
// counts as later than 9.7, although as text it would sort before it.
TEST(SettingsFile, SoftwareVersionDecidesWhetherTextsAreUnescaped) {
    struct Case {
        const char* versionLine;
        const char* expected;
    };
    // The file always holds C:\\dir with two backslashes. An expected value with one backslash
    // means it was unescaped, with two that it was left alone. Leading blanks, a sign and trailing
    // words do not stop the number from being read, and -9.6 counts as older than 9.7. "v9.5"
    // gives no number and the lower-case key is not found, so both act like a file without a
    // version.
    const Case cases[] = {
        {"", "C:\\dir"},
        {"[Preset info]\nSoftware version=\n", "C:\\dir"},
        {"[Preset info]\nSoftware version=9.5\n", "C:\\\\dir"},
        {"[Preset info]\nSoftware version=9.69\n", "C:\\\\dir"},
        {"[Preset info]\nSoftware version=9.7\n", "C:\\dir"},
        {"[Preset info]\nSoftware version=10\n", "C:\\dir"},
        {"[Preset info]\nSoftware version=0\n", "C:\\dir"},
        {"[Preset info]\nSoftware version= 9.5 beta\n", "C:\\\\dir"},
        {"[Preset info]\nSoftware version=+9.6\n", "C:\\\\dir"},
        {"[Preset info]\nSoftware version=-9.6\n", "C:\\\\dir"},
        {"[Preset info]\nSoftware version=v9.5\n", "C:\\dir"},
        {"[Preset info]\nsoftware version=9.5\n", "C:\\dir"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.str() + "/v.ini";
        writeText(path, std::string(c.versionLine) + "[Ardune Sonmarix Decoder]\nBackup file=C:\\\\dir\n");
        SmallTree tree;
        // Contains a backslash but has no line in the file, so it shows whether a load alters
        // texts it did not read.
        tree.streamKey->setValue(mutableText("a\\b"));
        ModelSync sync;
        ASSERT_TRUE(loadSettings(*tree.model, sync, path.c_str(), nullptr));
        EXPECT_EQ(tree.backupFile->text(), c.expected) << c.versionLine;
        // A text missing from the file keeps its value whatever the version.
        EXPECT_EQ(tree.streamKey->text(), "a\\b") << c.versionLine;
    }
}

// An empty value in the file is a real value, distinct from a missing key, and must replace the
// start value "/0".
TEST(SettingsFile, TextSavedEmptyLoadsEmptyNotAsItsDefault) {
    TempDir dir;
    const std::string path = dir.str() + "/s.ini";
    SmallTree saved;
    ModelSync sync;
    saved.whitelist->setValue(mutableText(""));
    ASSERT_EQ(saveSettings(*saved.model, sync, path.c_str(), nullptr), 0);
    // The leading line feed in the search makes sure that the key starts its line, and the one
    // after "=" that nothing follows it.
    EXPECT_NE(readFile(path).find("\nWhitelist=\n"), std::string::npos);

    SmallTree loaded;
    ASSERT_EQ(loaded.whitelist->text(), "/0");
    // Pins the state before loading, so the kUser found afterwards must have been set by the load.
    loaded.whitelist->changeState = ChangeState::kDefault;
    ASSERT_TRUE(loadSettings(*loaded.model, sync, path.c_str(), nullptr));
    EXPECT_EQ(loaded.whitelist->text(), "");
    EXPECT_STREQ(loaded.whitelist->values[PagedTextParam::kUser], "");
    EXPECT_EQ(loaded.whitelist->changeState, ChangeState::kUser);
    // The load must also mark the value as changed for the summary slot, not just store it.
    EXPECT_TRUE(loaded.whitelist->valueChanged[ClientSlot::kSummary]);
}

// The second tree starts with "0" everywhere, so each of the three values has to be found under
// its own name. One of them is negative and one has a decimal point, and both come back as the
// same text.
TEST(SettingsFile, FurtherValuesComeBackUnderTheirOwnNames) {
    TempDir dir;
    const std::string path = dir.str() + "/eq.ini";
    TreeFixture saved;
    saved.add(new MultiValueParam(&saved.root, saved.model->clientText, 7, "Eq", {"Band", "Gain", "Q"},
                                  {"1", "-3", "0.7"}));
    ModelSync sync;
    ASSERT_EQ(saveSettings(*saved.model, sync, path.c_str(), nullptr), 0);

    TreeFixture loaded;
    auto* eq = loaded.add(new MultiValueParam(&loaded.root, loaded.model->clientText, 7, "Eq", {"Band", "Gain", "Q"},
                                              {"0", "0", "0"}));
    ASSERT_TRUE(loadSettings(*loaded.model, sync, path.c_str(), nullptr));
    EXPECT_EQ(eq->values, (std::vector<std::string>{"1", "-3", "0.7"}));
}

// An absent file and an empty path both give false. Value and change state are set beforehand to
// something other than a fresh tree has, to show that a failed load resets neither.
TEST(SettingsFile, MissingFileLeavesEveryParameterAlone) {
    TempDir dir;
    SmallTree tree;
    ModelSync sync;
    tree.webPort->setValue(1234);
    tree.webPort->changeState = ChangeState::kChanged;
    EXPECT_FALSE(loadSettings(*tree.model, sync, (dir.str() + "/absent.ini").c_str(), nullptr));
    EXPECT_FALSE(loadSettings(*tree.model, sync, "", nullptr));
    EXPECT_EQ(tree.webPort->value(), 1234);
    EXPECT_EQ(tree.webPort->changeState, ChangeState::kChanged);
}

TEST(SettingsFile, SaveReplacesTheFileAndCreatesItWithOwnerOnlyAccess) {
    TempDir dir;
    const std::string path = dir.str() + "/s.ini";
    SmallTree tree;
    ModelSync sync;
    // With the mask cleared, the 0600 checked below has to come from the save itself and not from
    // the environment. The mask belongs to the whole process, so the previous one is put back
    // after the second save.
    const mode_t previous = ::umask(0);
    ASSERT_EQ(saveSettings(*tree.model, sync, path.c_str(), nullptr), 0);
    EXPECT_EQ(fileMode(path), 0600);

    // A file someone made readable for everybody is replaced by one that is not.
    ::chmod(path.c_str(), 0644);
    // Neither the text nor the open mode of a leftover ".NEW" may end up in the settings file.
    writeText(path + ".NEW", "left over from an interrupted save");
    ::chmod((path + ".NEW").c_str(), 0666);
    tree.webPort->setValue(81);
    ASSERT_EQ(saveSettings(*tree.model, sync, path.c_str(), nullptr), 0);
    ::umask(previous);
    EXPECT_EQ(fileMode(path), 0600);
    EXPECT_NE(readFile(path).find("Port=81\n"), std::string::npos);
    // The version it replaced stays as the ".bak", with the mode it had.
    EXPECT_EQ(testsupport::fileNames(dir.path()), (std::set<std::string>{"s.ini", "s.ini.bak"}));
    // The backup must be the earlier version, the one with port 8080.
    EXPECT_EQ(readFile(path + ".bak").find("Port=81\n"), std::string::npos);
    EXPECT_EQ(fileMode(path + ".bak"), 0644);

    // A save after that keeps the one before it, and only that.
    const std::string second = readFile(path);
    tree.webPort->setValue(83);
    ASSERT_EQ(saveSettings(*tree.model, sync, path.c_str(), nullptr), 0);
    EXPECT_EQ(readFile(path + ".bak"), second);
    // The backup now has 0600 because the file it came from was created that way by the second
    // save; the 0644 one has been replaced.
    EXPECT_EQ(fileMode(path + ".bak"), 0600);
    EXPECT_NE(readFile(path).find("Port=83\n"), std::string::npos);
    EXPECT_EQ(testsupport::fileNames(dir.path()), (std::set<std::string>{"s.ini", "s.ini.bak"}));
}

// A UserPath line in the file under "etc" redirects the settings file, and saving must write there
// and leave the home folder empty.
TEST(SettingsFile, SaveFollowsTheSettingsFilePathItIsGiven) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "home");
    std::filesystem::create_directories(dir.path() / "etc");
    std::filesystem::create_directories(dir.path() / "srv" / "cfg");
    writeText((dir.path() / "etc" / "Sonmarix_Decoder.ini").string(),
              "UserPath=" + (dir.path() / "srv" / "cfg" / "decoder.ini").string() + "\n");
    SettingsPaths paths;
    paths.initFrom((dir.path() / "home").c_str(), (dir.path() / "etc").c_str(), "/usr/bin/sonmarix-decoder");

    SmallTree tree;
    ModelSync sync;
    ASSERT_EQ(saveSettings(*tree.model, sync, paths.settingsFile, nullptr), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "srv" / "cfg" / "decoder.ini"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "home"));
}

// Gives each test its own logger, capture sink, tree and lock, so the message counts checked at
// the end come from that test alone.
class SettingsFileFailures : public ::testing::Test {
protected:
    SettingsFileFailures() {
        capture = std::make_shared<CaptureSink>(false);
        logger.addSink(capture);
        logger.enable();
    }
    // Stops the logger before any member is destroyed. After loggedTexts this is a second stop, so
    // stopping twice has to be harmless.
    ~SettingsFileFailures() override { logger.stop(); }

    // Returns the captured texts from kWarning up to kCritical, in the order captured. It stops
    // the logger before reading, so call it after the last save whose messages count.
    std::vector<std::string> loggedTexts() {
        logger.stop();
        std::vector<std::string> texts;
        for (const SonmarixLogger::LogRecord& record : capture->captured()) {
            if (record.level >= SonmarixLogger::kWarning && record.level <= SonmarixLogger::kCritical) {
                texts.emplace_back(record.text);
            }
        }
        return texts;
    }

    SonmarixLogger::Logger logger;
    std::shared_ptr<CaptureSink> capture;
    SmallTree tree;
    ModelSync sync;
};

// A save does not create missing folders. Each of the two failures must give exactly one message,
// in the order of the calls: the first names the ".NEW" file it could not write, the second says
// that there was no path.
TEST_F(SettingsFileFailures, MissingFolderReportsFailureAndWritesNothing) {
    TempDir dir;
    const std::string path = dir.str() + "/no/such/folder/s.ini";
    EXPECT_EQ(saveSettings(*tree.model, sync, path.c_str(), &logger), -1);
    EXPECT_EQ(saveSettings(*tree.model, sync, "", &logger), -1);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    const auto texts = loggedTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("s.ini.NEW"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("no settings file path"), std::string::npos) << texts[1];
}

// Losing the backup is worth a message but is not a failure: the save still returns 0 and the new
// settings are in place.
TEST_F(SettingsFileFailures, APreviousVersionThatCannotBeKeptIsSaidAndTheNewOneIsSavedAnyway) {
    TempDir dir;
    const std::string path = dir.str() + "/s.ini";
    ASSERT_EQ(saveSettings(*tree.model, sync, path.c_str(), &logger), 0);
    // A ".bak" that is a folder with something in it can be neither deleted nor replaced.
    std::filesystem::create_directories(path + ".bak/keep");
    // The text has to differ from what the file holds, since saving the same text replaces nothing
    // and would never touch the ".bak".
    tree.webPort->setValue(82);
    EXPECT_EQ(saveSettings(*tree.model, sync, path.c_str(), &logger), 0);
    EXPECT_NE(readFile(path).find("Port=82\n"), std::string::npos);
    EXPECT_EQ(fileMode(path), 0600);
    EXPECT_FALSE(std::filesystem::exists(path + ".NEW"));
    const auto texts = loggedTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("without keeping the previous version as " + path + ".bak"), std::string::npos)
        << texts[0];
}

// The save must fail without moving the folder aside as a ".bak", and must clear away the ".NEW"
// it prepared.
TEST_F(SettingsFileFailures, AFolderInThePlaceOfTheFileIsNotReplaced) {
    TempDir dir;
    const std::string path = dir.str() + "/s.ini";
    std::filesystem::create_directories(path + "/keep");
    EXPECT_EQ(saveSettings(*tree.model, sync, path.c_str(), &logger), -1);
    EXPECT_TRUE(std::filesystem::exists(path + "/keep"));
    EXPECT_FALSE(std::filesystem::exists(path + ".NEW"));
    EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
    const auto texts = loggedTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("cannot replace"), std::string::npos) << texts[0];
}

// The wait for the lock has no limit; reportAfter only decides when it is mentioned in the log.
// Shortening it to 20 ms keeps the test quick.
TEST_F(SettingsFileFailures, SaveWaitsForTheModelLockHoweverLongAndSaysSo) {
    TempDir dir;
    const std::string path = dir.str() + "/s.ini";
    sync.reportAfter = std::chrono::milliseconds(20);
    std::unique_lock<TimedLock> held(sync.mutex);
    // Atomic because it is read while the saver is still running. The plain result needs no such
    // care, as it is read only after the join.
    std::atomic<bool> done{false};
    int result = 1;
    std::thread saver([&] {
        result = saveSettings(*tree.model, sync, path.c_str(), &logger);
        done.store(true);
    });
    ASSERT_TRUE(capture->waitFor(1));
    // Reported, but still waiting: nothing written yet.
    EXPECT_FALSE(done.load());
    EXPECT_FALSE(std::filesystem::exists(path));
    // Must come before the join: the saver is waiting for this lock, and joining first would wait
    // for ever.
    held.unlock();
    saver.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(std::filesystem::exists(path));
    const auto texts = loggedTexts();
    // One message for the whole wait, and none for the save that then succeeded.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("Settings save waited 20 ms for the model lock; still waiting"), std::string::npos)
        << texts[0];
}

// Forty saves of an unchanged tree, ten from each of four threads, share one path and therefore
// one ".NEW" name. Any overlap could show as a failed save, a mixed file or a leftover companion.
TEST_F(SettingsFileFailures, SavesFromSeveralThreadsNeverInterleave) {
    TempDir dir;
    const std::string path = dir.str() + "/s.ini";
    std::vector<std::thread> savers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        savers.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                // Failures are counted here and checked once after the threads have been joined.
                if (saveSettings(*tree.model, sync, path.c_str(), &logger) != 0) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& saver : savers) {
        saver.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(readFile(path), serializeIni(*tree.model, ID_SAVE_TOTALINI, false));
    // The first save made the file; every later one saved the same text, which replaces nothing, so there
    // is no previous version to keep.
    EXPECT_EQ(testsupport::fileNames(dir.path()), (std::set<std::string>{"s.ini"}));
    EXPECT_TRUE(loggedTexts().empty());
}

// Two savers take their texts one after the other and write them in the other order (the first held by
// a slow disk): the file keeps the later text, and the earlier write counts as saved, since the later text
// holds every change it held. A failed write of the later text leaves the earlier one unsaved as well.
TEST(SettingsSaves, ATextTakenBeforeOneWrittenIsNeverWrittenOverIt) {
    TempDir dir;
    const std::string path = dir.str() + "/Sonmarix_Decoder.ini";
    SettingsSaves saves;
    // The order of the snapshot calls, not of the writes, decides which text is the later one.
    const SettingsSnapshot earlier = saves.snapshot("[Page]\nValue=1\n");
    const SettingsSnapshot later = saves.snapshot("[Page]\nValue=2\n");
    ASSERT_TRUE(saves.write(path.c_str(), later, nullptr, nullptr));
    // Returns true without touching the file, which still holds Value=2.
    EXPECT_TRUE(saves.write(path.c_str(), earlier, nullptr, nullptr));
    EXPECT_EQ(testsupport::readFile(path), later.text);

    const SettingsSnapshot before = saves.snapshot("[Page]\nValue=3\n");
    const SettingsSnapshot after = saves.snapshot("[Page]\nValue=4\n");
    const std::string folderInTheWay = dir.str() + "/Sonmarix_Decoder.ini.NEW";
    std::filesystem::create_directory(folderInTheWay);
    // The inner folder matters: a folder that is not empty can be neither opened for writing nor
    // deleted by a plain remove, so the write stays blocked.
    std::filesystem::create_directory(folderInTheWay + "/x");
    EXPECT_FALSE(saves.write(path.c_str(), after, nullptr, nullptr));
    EXPECT_TRUE(saves.failing());
    // Must not report success: no text with Value=3 or anything later has reached the file, which
    // still holds Value=2.
    EXPECT_FALSE(saves.write(path.c_str(), before, nullptr, nullptr));
    EXPECT_EQ(testsupport::readFile(path), later.text);
}

// A change made after a text was taken is not in the file that text's write leaves: a stop that ends
// then says the changes are lost, not saved. A text taken after the change holds it, and the stop has
// nothing to say. A failed write holds nothing new.
TEST(SettingsSaves, TheFileHoldsAChangeOnlyOnceATextTakenAfterItIsWritten) {
    TempDir dir;
    const std::string path = dir.str() + "/Sonmarix_Decoder.ini";
    SettingsSaves saves;
    // The change count and the unsaved state belong to the process and not to this object, so the
    // test needs a start at which no earlier change is waiting to be saved.
    EXPECT_FALSE(SettingsSaves::changesUnsaved());
    SettingsSnapshot beforeTheChange = saves.snapshot("[Page]\nValue=1\n");
    // The snapshot is stamped with the number of changes it contains. Reading the count before
    // noteSettingsChange leaves the new change out, so writing this text cannot settle it.
    beforeTheChange.changes = settingsChangesMade().load();
    noteSettingsChange();
    EXPECT_TRUE(SettingsSaves::changesUnsaved());
    ASSERT_TRUE(saves.write(path.c_str(), beforeTheChange, nullptr, nullptr));
    // The write succeeded, but its stamp is one change behind the count, so there is still
    // something to save.
    EXPECT_TRUE(SettingsSaves::changesUnsaved());
    const SettingsSaves::Unfinished lost = SettingsSaves::tellUnfinished(13000);
    EXPECT_FALSE(lost.saved);
    EXPECT_NE(lost.line.find("Settings not saved"), std::string::npos) << lost.line;
    EXPECT_NE(lost.line.find("lost"), std::string::npos) << lost.line;

    SettingsSnapshot afterTheChange = saves.snapshot("[Page]\nValue=2\n");
    // Read after the change was noted, so this text does cover it once it is written.
    afterTheChange.changes = settingsChangesMade().load();
    const std::string folderInTheWay = dir.str() + "/Sonmarix_Decoder.ini.NEW";
    std::filesystem::create_directories(folderInTheWay + "/x");
    EXPECT_FALSE(saves.write(path.c_str(), afterTheChange, nullptr, nullptr));
    EXPECT_TRUE(SettingsSaves::changesUnsaved());
    std::filesystem::remove_all(folderInTheWay);
    // The retry takes a new snapshot of the same text and carries the old stamp over, since no
    // change was made in between.
    SettingsSnapshot again = saves.snapshot(afterTheChange.text);
    again.changes = afterTheChange.changes;
    ASSERT_TRUE(saves.write(path.c_str(), again, nullptr, nullptr));
    EXPECT_FALSE(SettingsSaves::changesUnsaved());
    // With nothing left to save the result counts as saved and its line is empty.
    const SettingsSaves::Unfinished told = SettingsSaves::tellUnfinished(13000);
    EXPECT_TRUE(told.saved);
    EXPECT_EQ(told.line, "");
}

}  // namespace
