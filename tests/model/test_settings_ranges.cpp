// A settings file edited by hand with values the settings cannot take: each is held to its range (or
// refused when it has no range, like an address of the wrong form), said once in the log, and what is
// in force is what the page shows and the next save writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "DecoderModelTestSupport.h"
#include "ModelTestSupport.h"
#include "log/Notification.h"
#include "model/SettingsFile.h"
#include "params/IdName.h"
#include "params/PErrorList.h"
#include "support/CaptureSink.h"

namespace {

bool rxWait(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(SettingsRanges, HandWrittenValuesOutOfRangeAreHeldOnLoadAndSaidOnce) {
    modeltest::DecoderFixture f;
    auto capture = std::make_shared<testsupport::CaptureSink>(/*lines=*/false);
    f.settings->config->logger().addSink(capture);
    f.settings->config->logger().enable();
    // As at start-up: the error list takes the notifications before the file is read.
    ASSERT_TRUE(f.model->attachNotifications(f.settings->config->notifications));
    const std::string path = f.dir.str() + "/edited.ini";
    modeltest::writeText(path,
              "[Demodulated output sound card]\n"
              "De-emphasis time=60\n"
              "[Web interface]\n"
              "Port=80800\n"
              "[FM output sound card]\n"
              "Volume=1000\n"
              "[Ardune Sonmarix Decoder]\n"
              "Ardune Sonmarix Port=99999\n"
              "Subscribe to multicast IP=999.1.2.3\n"
              "Delay=-5\n"
              "GPS precise delay=0.5\n"
              "Backup timeout=nan\n"
              "Backup reset=2\n");
    ASSERT_TRUE(f.model->loadSettings(path.c_str(), *f.settings));
    // Everything logged by the load has arrived once this line has.
    f.settings->config->logger().log(1, SonmarixLogger::kInfo, "loaded");
    ASSERT_TRUE(rxWait([&] {
        const auto all = capture->captured();
        return std::any_of(all.begin(), all.end(), [](const auto& r) { return std::string(r.text) == "loaded\n"; });
    }));

    struct Case {
        int id;
        const char* inForce;  // the value text: what is shown and saved
        const char* line;     // the warning, or nullptr for a value taken as written
    } cases[] = {
        {PARAM_WebserverPort, "65535", "Settings file: Port=80800 in [Web interface] is not a value it can take; 65535 is used"},
        {PARAM_DSO_Volume, "1", "Settings file: Volume=1000 in [FM output sound card] is not a value it can take; 1 is used"},
        {PARAM_Qelv_Decoder_Port, "65535",
         "Settings file: Ardune Sonmarix Port=99999 in [Ardune Sonmarix Decoder] is not a value it can take; 65535 is used"},
        {PARAM_Qelv_Decoder_SubscribeMulticastIP, "",
         "Settings file: Subscribe to multicast IP=999.1.2.3 in [Ardune Sonmarix Decoder] is not a value it can take; "
         "nothing is used"},
        {PARAM_Qelv_Decoder_Delay, "0.022",
         "Settings file: Delay=-5 in [Ardune Sonmarix Decoder] is not a value it can take; 0.022 is used"},
        {PARAM_Qelv_Decoder_GpsPreciseDelay, "0.001",
         "Settings file: GPS precise delay=0.5 in [Ardune Sonmarix Decoder] is not a value it can take; 0.001 is used"},
        {PARAM_Qelv_Decoder_BackupTimeout, "60",
         "Settings file: Backup timeout=nan in [Ardune Sonmarix Decoder] is not a value it can take; 60 is used"},
        {PARAM_Qelv_Decoder_BackupReset, "2", nullptr},
        {PARAM_DEM_DeeemphasisTime, "50",
         "Settings file: De-emphasis time=60 in [Demodulated output sound card] is not a value it can take; 50 is used"},
    };
    std::vector<std::string> warnings;
    for (const auto& record : capture->captured()) {
        if (record.level == SonmarixLogger::kWarning) {
            std::string text(record.text);
            warnings.push_back(text.substr(0, text.size() - 1));
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(IdName(c.id));
        Param* p = f.param(c.id);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->valueText(0), c.inForce);
        if (c.line != nullptr) {
            EXPECT_EQ(std::count(warnings.begin(), warnings.end(), std::string(c.line)), 1);
        }
    }
    EXPECT_EQ(warnings.size(), 8u);
    for (const auto& w : warnings) {
        EXPECT_EQ(w.find("Backup reset"), std::string::npos) << w;
    }
    // The operator reads the same, each once, as notifications.
    std::vector<std::string> notices;
    const PArduneKoekError* list = f.model->errorList();
    for (int i = 0; i < PArduneKoekError::kMessageSlots; ++i) {
        if (list->messageCounts[i] > 0) {
            EXPECT_EQ(list->messageCounts[i], 1) << list->messageTexts[i];
            notices.emplace_back(notificationBody(list->messageTexts[i]));
        }
    }
    std::sort(notices.begin(), notices.end());
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(notices, warnings);
    // The shown level of the volume is the one the card gets.
    EXPECT_NE(std::string(f.param(PARAM_DSO_Volume)->labelText(0, 0)).find("| 0.00 dB"), std::string::npos)
        << f.param(PARAM_DSO_Volume)->labelText(0, 0);
    // The decoder is handed what is in force.
    f.commit();
    EXPECT_FLOAT_EQ(f.pushed().outputDelaySeconds.load(), 0.022f);
    EXPECT_FLOAT_EQ(f.pushed().outputVolume.load(), 1.0f);
    EXPECT_EQ(f.settings->webPort.load(), 65535);
}

// A number beyond the float range in the file is refused like "inf" (the setting keeps what it had, and
// the log says so), also by a setting that keeps no range; "-0" is kept as 0. The first file sets each
// setting, so that a kept value shows that the second file's line was read and refused.
TEST(SettingsRanges, FloatsBeyondTheFloatRangeAreRefusedAndNegativeZeroIsZero) {
    modeltest::DecoderFixture f;
    auto capture = std::make_shared<testsupport::CaptureSink>(/*lines=*/false);
    f.settings->config->logger().addSink(capture);
    f.settings->config->logger().enable();
    struct Case {
        int id;
        const char* section;
        const char* key;
        const char* first;
        const char* second;
        const char* inForce;
    } cases[] = {
        {PARAM_Qelv_Decoder_BackupPlayerSilenceOnAbove, "Ardune Sonmarix Decoder",
         "Backup turn on for dropout measurement above", "0.25", "1e39", "0.25"},
        {PARAM_Qelv_Decoder_BackupPlayerSilenceOffBelow, "Ardune Sonmarix Decoder",
         "Backup turn off for dropout measurement below", "0.125", "-3.5e38", "0.125"},
        {PARAM_Qelv_Decoder_GpsPreciseDelay, "Ardune Sonmarix Decoder", "GPS precise delay", "0.0005", "-0", "0"},
        {PARAM_fmoutputtilt_rc, "FM output sound card", "Tilt correction - RC", "-0.000075", "-0", "0"},
        {PARAM_Qelv_Decoder_Delay, "Ardune Sonmarix Decoder", "Delay", "0.5", "1e300", "0.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string path = f.dir.str() + "/floats.ini";
        modeltest::writeText(path, std::string("[") + c.section + "]\n" + c.key + "=" + c.first + "\n");
        ASSERT_TRUE(f.model->loadSettings(path.c_str(), *f.settings));
        EXPECT_STREQ(f.param(c.id)->valueText(0), c.first);
        modeltest::writeText(path, std::string("[") + c.section + "]\n" + c.key + "=" + c.second + "\n");
        ASSERT_TRUE(f.model->loadSettings(path.c_str(), *f.settings));
        EXPECT_STREQ(f.param(c.id)->valueText(0), c.inForce);
        EXPECT_FALSE(std::signbit(f.floatParam(c.id)->value()));
        const std::string label = f.param(c.id)->labelText(0, 0);
        EXPECT_EQ(label.find("inf"), std::string::npos) << label;
        EXPECT_EQ(label.find("-0.0"), std::string::npos) << label;
    }
    // Each refused number is said once.
    f.settings->config->logger().log(1, SonmarixLogger::kInfo, "loaded");
    ASSERT_TRUE(rxWait([&] {
        const auto all = capture->captured();
        return std::any_of(all.begin(), all.end(), [](const auto& r) { return std::string(r.text) == "loaded\n"; });
    }));
    size_t refusals = 0;
    for (const auto& record : capture->captured()) {
        const std::string text(record.text);
        refusals += text.find("=1e39 ") != std::string::npos || text.find("=-3.5e38 ") != std::string::npos ||
                    text.find("=1e300 ") != std::string::npos;
    }
    EXPECT_EQ(refusals, 3u);
}

// A log line and a notification hold 511 bytes: a correction of a long value (a whitelist longer than the
// 1,024 characters it keeps, with a long run of blanks) shows the start of the value, blanks run together,
// and its length, and still says what is used.
TEST(SettingsRanges, ACorrectionOfALongValueShowsItsStartAndStaysWhole) {
    modeltest::DecoderFixture f;
    auto capture = std::make_shared<testsupport::CaptureSink>(/*lines=*/false);
    f.settings->config->logger().addSink(capture);
    f.settings->config->logger().enable();
    ASSERT_TRUE(f.model->attachNotifications(f.settings->config->notifications));
    std::string whitelist = "127.0.0.1" + std::string(600, ' ');
    while (whitelist.size() < 1400) {
        whitelist += "10.0.0.1 ";
    }
    whitelist += "10.0.0.2";
    const std::string path = f.dir.str() + "/long.ini";
    modeltest::writeText(path, "[Web interface]\nWhitelist=" + whitelist + "\n");
    ASSERT_TRUE(f.model->loadSettings(path.c_str(), *f.settings));
    f.settings->config->logger().log(1, SonmarixLogger::kInfo, "loaded");
    ASSERT_TRUE(rxWait([&] {
        const auto all = capture->captured();
        return std::any_of(all.begin(), all.end(), [](const auto& r) { return std::string(r.text) == "loaded\n"; });
    }));
    std::vector<std::string> lines;
    for (const auto& record : capture->captured()) {
        const std::string text(record.text);
        if (text.rfind("Settings file: Whitelist=", 0) == 0) {
            lines.push_back(text.substr(0, text.size() - 1));
        }
    }
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    const std::string kept = f.param(PARAM_WebServer_Whitelist)->valueText(0);
    ASSERT_LT(kept.size(), whitelist.size());
    EXPECT_EQ(line.rfind("Settings file: Whitelist=127.0.0.1 10.0.0.1 10.0.0.1 10.0.0.1", 0), 0u) << line;
    EXPECT_NE(line.find(" 10.0.0.1 ... (" + std::to_string(whitelist.size()) + " characters) in [Web interface] is not "
                        "a value it can take; 127.0.0.1 10.0.0.1 10.0.0.1"),
              std::string::npos)
        << line;
    const std::string end = " 10.0.0.1 ... (" + std::to_string(kept.size()) + " characters) is used";
    ASSERT_GT(line.size(), end.size());
    EXPECT_EQ(line.substr(line.size() - end.size()), end) << line;
    // The operator reads the same as a notification.
    const PArduneKoekError* list = f.model->errorList();
    bool listed = false;
    for (int i = 0; i < PArduneKoekError::kMessageSlots; ++i) {
        listed = listed || (list->messageCounts[i] > 0 && line == notificationBody(list->messageTexts[i]));
    }
    EXPECT_TRUE(listed) << line;
}

// What the decoder saved it takes back as written: loading its own file, with choices and numbers away
// from their defaults, raises no notification.
TEST(SettingsRanges, ASavedFileLoadsWithoutNotifications) {
    testsupport::TempDir dir;
    const std::string path = dir.str() + "/saved.ini";
    {
        modeltest::DecoderFixture saved;
        saved.enumParam(PARAM_DEM_DeeemphasisTime)->setValue(0);
        saved.enumParam(PARAM_Qelv_GpsNmeaDeviceBaudrate)->setValue(115200);
        saved.floatParam(PARAM_Qelv_Decoder_Delay)->setValue(0.1f);
        saved.floatParam(PARAM_fmoutputtilt_rc)->setValue(-0.000075f);
        saved.intParam(PARAM_Qelv_Decoder_Port)->setValue(65535);
        ASSERT_EQ(saved.model->saveSettings(path.c_str(), *saved.settings), 0);
    }
    modeltest::DecoderFixture f;
    ASSERT_TRUE(f.model->attachNotifications(f.settings->config->notifications));
    ASSERT_TRUE(f.model->loadSettings(path.c_str(), *f.settings));
    EXPECT_STREQ(f.param(PARAM_DEM_DeeemphasisTime)->valueText(0), "None");
    EXPECT_STREQ(f.param(PARAM_Qelv_GpsNmeaDeviceBaudrate)->valueText(0), "115200");
    const PArduneKoekError* list = f.model->errorList();
    for (int i = 0; i < PArduneKoekError::kMessageSlots; ++i) {
        EXPECT_EQ(list->messageCounts[i], 0) << list->messageTexts[i];
    }
}

}  // namespace
