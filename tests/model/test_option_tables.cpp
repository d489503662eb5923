/*
 * Compares the option tables row by row with the texts and ids expected of them, then uses them in
 * parameters that load from and save to a settings file. An option has an id, which is the value
 * of the choice, a name, which the file stores, and a label, which is displayed. The lists made at
 * run time, for sound cards and network interfaces, are checked for their order, their ids and
 * what they hold when there is nothing to list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/ModelTestSupport.h"
#include "model/OptionTables.h"
#include "model/SettingsFile.h"
#include "params/PEnum.h"
#include "params/PString.h"
#include "support/TempDir.h"

namespace {

using modeltest::TreeFixture;
using modeltest::writeText;

// The texts are borrowed pointers, so strings made at run time have to outlive the rows that point
// to them.
struct Row {
    int id;
    const char* name;
    const char* label;
};

// Order counts, as row i is compared with entry i. A wrong count leaves this function at once,
// which keeps the loop from reading past the shorter side, but the calling test goes on with its
// next table. Every row must be at level 0 and have its label shown.
void expectTable(const OptionEntry* table, int count, const std::vector<Row>& rows) {
    ASSERT_EQ(count, static_cast<int>(rows.size()));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(table[i].id, rows[static_cast<size_t>(i)].id) << i;
        EXPECT_EQ(table[i].name, rows[static_cast<size_t>(i)].name) << i;
        EXPECT_EQ(table[i].label, rows[static_cast<size_t>(i)].label) << i;
        EXPECT_EQ(table[i].level, 0) << i;
        EXPECT_TRUE(table[i].labelShown) << i;
    }
}

TEST(OptionTables, FixedTablesHoldEveryRowInDisplayOrder) {
    // The micro sign is UTF-8, as every text the browser gets.
    expectTable(kDeemphasisOptions, kDeemphasisOptionCount,
                {{0, "None", "None"}, {1, "50", "50 \xC2\xB5s"}, {2, "75", "75 \xC2\xB5s"}});

    std::vector<Row> ports = {{-1, "Other input", "Custom input"}};
    std::vector<std::string> portNames;
    for (int i = 1; i <= 15; ++i) {
        portNames.push_back("COM" + std::to_string(i));
    }
    // The pointers are taken in a second loop, once portNames is complete. A push_back can move
    // the strings to new memory, and the characters of a short string commonly lie inside the
    // string object, so pointers taken in the first loop could be left dangling.
    for (int i = 1; i <= 15; ++i) {
        ports.push_back({i, portNames[static_cast<size_t>(i - 1)].c_str(), portNames[static_cast<size_t>(i - 1)].c_str()});
    }
    expectTable(kGpsPortOptions, kGpsPortOptionCount, ports);

    // The id is the baud rate itself, so the value of the choice can be used without a table
    // lookup.
    expectTable(kGpsBaudRateOptions, kGpsBaudRateOptionCount,
                {{2400, "2400", "2400"},
                 {4800, "4800", "4800"},
                 {9600, "9600", "9600"},
                 {14400, "14400", "14400"},
                 {19200, "19200", "19200"},
                 {38400, "38400", "38400"},
                 {56000, "56000", "56000"},
                 {57600, "57600", "57600"},
                 {115200, "115200", "115200"},
                 {128000, "128000", "128000"},
                 {256000, "256000", "256000"}});

    // Rows stand in display order, not by id: 11 and 12 follow 3, and there is no id 2, so an id
    // must not be used as an index. Labels can differ from names, as in "Sawtooth w. pause (AM)".
    // A label can be reworded freely, but a changed name would no longer match the settings files
    // that store the old one.
    expectTable(kTestSignalOptions, kTestSignalOptionCount,
                {{0, "Sine", "Sine"},
                 {1, "Square", "Square"},
                 {3, "400 Hz Sine", "400 Hz Sine"},
                 {11, "Sweep 30 - 60 000 Hz", "Sweep 30 - 60 000 Hz"},
                 {12, "Sweep 10 - 80 000 Hz", "Sweep 10-80000 Hz"},
                 {4, "5023.1 Hz Bessel null", "5023.1 Hz Bessel null"},
                 {5, "6360.8 Hz Bessel null", "6360.8 Hz Bessel null"},
                 {6, "8665.6 Hz Bessel null", "8665.6 Hz Bessel null"},
                 {7, "13587.0 Hz Bessel null", "13587.0 Hz Bessel null"},
                 {8, "31189.4 Hz Bessel null", "31189.4 Hz Bessel null"},
                 {9, "Sawtooth with pause", "Sawtooth w. pause (AM)"},
                 {10, "Sawtooth flat bottom", "Sawtooth flat bottom (AM)"}});
}

// The tables as the decoder's choices use them: the file stores the name, the value is the id, the
// browser sees the label.
TEST(OptionTables, ChoicesLoadByNameAndSaveTheirNames) {
    testsupport::TempDir dir;
    const std::string path = dir.str() + "/s.ini";
    writeText(path,
              "[Demodulated output sound card]\nDe-emphasis time=50\n"
              "[Ardune Sonmarix Decoder]\nArdune Sonmarix GPS NMEA device=Other input\n"
              "Ardune Sonmarix GPS NMEA device baud rate=115200\nTest signal=Sawtooth with pause\n");
    TreeFixture tree;
    // The page and the name have to spell the section and the key of the file written above, since
    // the values are found by them. Each choice below starts on a value other than the one in the
    // file (0, 3, 9600 and 0 against 1, -1, 115200 and 9), so a load that did nothing would fail
    // the checks.
    auto addEnum = [&](int id, const OptionEntry* options, int count, int initial, const char* page,
                       const char* name) {
        const NameRecord p = tree.record(page);
        const NameRecord n = tree.record(name);
        return tree.add(new PEnum(&tree.root, tree.model->clientText, id, options, false, count, 256, initial,
                                  nullptr, &p, &n, nullptr));
    };
    PEnum* deemphasis = addEnum(6672, kDeemphasisOptions, kDeemphasisOptionCount, 0,
                                "Demodulated output sound card", "De-emphasis time");
    PEnum* port = addEnum(6759, kGpsPortOptions, kGpsPortOptionCount, 3, "Ardune Sonmarix Decoder",
                          "Ardune Sonmarix GPS NMEA device");
    PEnum* baud = addEnum(8213, kGpsBaudRateOptions, kGpsBaudRateOptionCount, 9600, "Ardune Sonmarix Decoder",
                          "Ardune Sonmarix GPS NMEA device baud rate");
    PEnum* signal = addEnum(10175, kTestSignalOptions, kTestSignalOptionCount, 0, "Ardune Sonmarix Decoder",
                            "Test signal");
    ModelSync sync;
    ASSERT_TRUE(loadSettings(*tree.model, sync, path.c_str(), nullptr));
    EXPECT_EQ(deemphasis->value(), 1);
    EXPECT_STREQ(deemphasis->displayText(), "50 \xC2\xB5s");
    EXPECT_EQ(port->value(), -1);
    EXPECT_STREQ(port->displayText(), "Custom input");
    EXPECT_EQ(baud->value(), 115200);
    EXPECT_EQ(signal->value(), 9);

    // The id -1 is an ordinary choice here. Saving has to write its name, "Other input", and not
    // the label "Custom input", or the next load would not find the option.
    port->setValue(-1);
    EXPECT_NE(serializeIni(*tree.model, ID_SAVE_TOTALINI, false).find("Ardune Sonmarix GPS NMEA device=Other input\n"),
              std::string::npos);
}

// The web whitelist as the real text kind holds it: cleared and saved, it stays cleared after a restart.
TEST(OptionTables, ClearedWhitelistOfTheRealTextKindStaysCleared) {
    testsupport::TempDir dir;
    const std::string path = dir.str() + "/s.ini";
    auto build = [](TreeFixture& tree) {
        const NameRecord p = tree.record("Web interface");
        const NameRecord n = tree.record("Whitelist");
        return tree.add(new PString(&tree.root, tree.model->clientText, 4121, 1024, "/0", nullptr, &p, &n, nullptr, ""));
    };
    TreeFixture saved;
    PString* whitelist = build(saved);
    char empty[] = "";
    whitelist->setValue(empty);
    ModelSync sync;
    ASSERT_EQ(saveSettings(*saved.model, sync, path.c_str(), nullptr), 0);

    // A second tree plays the restarted program: only the file carries the text over from the
    // first.
    TreeFixture loaded;
    PString* restored = build(loaded);
    // Clears a mark that may be left from building the parameter, so that the check at the end
    // sees the one set by the load.
    restored->textChanged = false;
    ASSERT_TRUE(loadSettings(*loaded.model, sync, path.c_str(), nullptr));
    EXPECT_STREQ(restored->value(), "");
    // The settings copy picks the change up.
    EXPECT_TRUE(restored->textChanged);
}

TEST(DeviceOptions, OneOptionPerDeviceOrTheNoDeviceChoice) {
    // Without devices the list still has one row, with the id -1, so a choice built on it has
    // something to show.
    const std::vector<OptionEntry> none = buildDeviceOptions({});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].id, -1);
    EXPECT_EQ(none[0].name, "No sound cards found");
    EXPECT_EQ(none[0].label, "No sound cards found");

    // The first text of a device becomes the label and the second the name for the file. The order
    // given is kept, 3 before 0, and the id is the device's own number, not its position in the
    // list.
    const std::vector<OptionEntry> cards =
        buildDeviceOptions({{3, "HDA Intel (ALSA)", "HDA Intel (ALSA) saved"}, {0, "dummy (JACK)", "dummy (JACK)"}});
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].id, 3);
    EXPECT_EQ(cards[0].name, "HDA Intel (ALSA) saved");
    EXPECT_EQ(cards[0].label, "HDA Intel (ALSA)");
    EXPECT_EQ(cards[1].id, 0);
    EXPECT_EQ(cards[1].name, "dummy (JACK)");
}

TEST(NicOptions, AutomaticFirstThenEveryInterfaceWithAnIpv4Address) {
    const std::vector<OptionEntry> none = buildNicOptions({});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].id, 0);
    EXPECT_EQ(none[0].name, "Automatic");
    EXPECT_EQ(none[0].label, "Automatic");

    // Five interfaces give four rows: "Automatic" and the three whose text is an IPv4 address, in
    // the order given. An empty or unreadable address drops its interface without an error.
    const std::vector<OptionEntry> nics = buildNicOptions({{"eth0", "192.168.1.10"},
                                                           {"v6only", ""},
                                                           {"broken", "not an address"},
                                                           {"lo", "127.0.0.1"},
                                                           {"wan", "203.0.113.200"}});
    ASSERT_EQ(nics.size(), 4u);
    EXPECT_EQ(nics[1].id, static_cast<int>(0xC0A8010Au));
    EXPECT_EQ(nics[1].name, "eth0");
    EXPECT_EQ(nics[1].label, "eth0");
    EXPECT_EQ(nics[2].id, 0x7F000001);
    EXPECT_EQ(nics[2].name, "lo");
    EXPECT_EQ(nics[3].id, static_cast<int>(0xCB0071C8u));
    EXPECT_EQ(nics[3].name, "wan");
}

}  // namespace
