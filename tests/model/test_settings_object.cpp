/*
 * Builds the settings objects on their own and checks the state they start in: field defaults,
 * text array sizes, 64-byte alignment and which linked objects exist. ModelCommon and
 * SonmarixParameters take a callback that fills in the paths, so each test points them at a
 * temporary directory that outlives the object. The last test covers how a whitelist is stored
 * when it is too long, empty or holds a NUL.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>

#include "model/SonmarixParameters.h"
#include "support/TempDir.h"

namespace {

TEST(DecoderSettings, DefaultsMatchTheDecoderTree) {
    const auto settings = std::make_unique<DecoderSettings>();
    // A remainder of 0 means the address is a multiple of 64. Plain heap alignment is often only
    // 16, so the type itself has to carry this requirement for make_unique to meet it on every
    // run.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(settings.get()) % 64, 0u);
    EXPECT_TRUE(settings->decoderEnabled);
    EXPECT_FALSE(settings->protectStream);
    EXPECT_STREQ(settings->passwordText, "");
    EXPECT_STREQ(settings->newKeyText, "");
    EXPECT_STREQ(settings->streamKeyText, "");
    EXPECT_EQ(settings->streamPort, 8854);
    EXPECT_EQ(settings->fmDevice, 0);
    EXPECT_EQ(settings->fmVolume, 1.0f);
    EXPECT_EQ(settings->delaySeconds, 1.0f);
    EXPECT_EQ(settings->gpsDelay, 0.0f);
    EXPECT_FALSE(settings->tiltOn);
    EXPECT_EQ(settings->tiltRc, 5.0f);
    EXPECT_FALSE(settings->highTiltOn);
    EXPECT_EQ(settings->highTiltRc, 0.0f);
    EXPECT_FALSE(settings->backupOn);
    EXPECT_STREQ(settings->backupFile, "");
    EXPECT_EQ(settings->backupTimeout, 60.0f);
    EXPECT_FALSE(settings->backupForce);
    EXPECT_FALSE(settings->backupShortDrops);
    EXPECT_EQ(settings->dropWindowSeconds, 180.0f);
    // The two thresholds leave a gap: a measurement of 22 is neither above 25 nor below 20, so it
    // crosses neither.
    EXPECT_EQ(settings->backupOnAbove, 25.0f);
    EXPECT_EQ(settings->backupOffBelow, 20.0f);
    EXPECT_EQ(settings->dropAddSeconds, 5.0f);
    EXPECT_EQ(settings->minDropouts, 2.5f);
    EXPECT_FALSE(settings->testToneOn);
    EXPECT_EQ(settings->testToneType, 0);
    EXPECT_EQ(settings->testToneFrequency, 400.0f);
    EXPECT_FALSE(settings->keyPresent);
    EXPECT_STREQ(settings->multicastAddress, "");
    EXPECT_STREQ(settings->multicastNicText, "");
    EXPECT_EQ(settings->multicastNic, 0);
    EXPECT_FALSE(settings->demodOn);
    EXPECT_EQ(settings->deemphasis, 1);
    EXPECT_EQ(settings->demodDevice, 0);
    EXPECT_EQ(settings->demodVolume, 1.0f);
    EXPECT_EQ(settings->backupRewindHours, 0.0f);
    EXPECT_FALSE(settings->fileOnStreamDrop);
    EXPECT_FALSE(settings->fileOnStreamOk);
    EXPECT_FALSE(settings->gpsSync);
    // Unlike the other device fields, this one does not start at 0, so a zero-filled object would
    // fail here.
    EXPECT_EQ(settings->gpsDevice, -1);
    EXPECT_EQ(settings->gpsBaud, 9600);
    EXPECT_STREQ(settings->gpsDeviceName, "");
    EXPECT_FALSE(settings->measureLoopbackDelay);
    // Every text field has room for its longest text and the terminator.
    EXPECT_EQ(sizeof settings->passwordText, 129u);
    // sizeof counts the whole array: 33 bytes hold 32 characters and the terminator.
    EXPECT_EQ(sizeof settings->streamKeyText, 33u);
    EXPECT_EQ(sizeof settings->backupFile, 261u);
    EXPECT_EQ(sizeof settings->multicastNicText, 65u);
    EXPECT_EQ(sizeof settings->gpsDeviceName, 257u);
}

TEST(SonmarixParameters, BuildsWebDefaultsPathsConfigurationAndSettingsOnly) {
    testsupport::TempDir dir;
    const std::string home = dir.str();
    const auto settings = std::make_unique<ModelCommon>(
        [&](SettingsPaths& paths) { paths.initFrom(home.c_str(), "/nonexistent-common", "/usr/bin/sonmarix-decoder"); });
    EXPECT_EQ(reinterpret_cast<uintptr_t>(settings.get()) % 64, 0u);
    EXPECT_TRUE(settings->webEnabled.load());
    EXPECT_EQ(settings->webPort.load(), 8080);
    EXPECT_EQ(settings->whitelistText(), "127.0.0.1 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16");
    EXPECT_FALSE(settings->loaded.load());
    // ASSERT ends the test here on null, since the next check reads through the pointer.
    ASSERT_NE(settings->settingsPaths, nullptr);
    EXPECT_EQ(std::string(settings->settingsPaths->settingsFile), home + "/Sonmarix_Decoder.ini");
    ASSERT_NE(settings->config, nullptr);
    EXPECT_FALSE(settings->logger().isEnabled());
    ASSERT_NE(settings->decoderSettings, nullptr);
    EXPECT_EQ(settings->decoderSettings->streamPort, 8854);
    // These three stay null after construction, so code that runs on a newly built object must not
    // dereference them.
    EXPECT_EQ(settings->front, nullptr);
    EXPECT_EQ(settings->status, nullptr);
    EXPECT_EQ(settings->networkInterfaces, nullptr);
    // Nothing is written by building it.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // Checked at compile time: breaking the inheritance stops the build.
    static_assert(std::is_base_of_v<SonmarixParameters, ModelCommon>);
}

TEST(SonmarixParameters, WhitelistKeepsAtMost1024Characters) {
    testsupport::TempDir dir;
    const std::string home = dir.str();
    SonmarixParameters settings([&](SettingsPaths& paths) { paths.initFrom(home.c_str(), "", nullptr); });
    // Six characters too many: the excess is cut from the end and the rest is kept, rather than
    // the whole text being refused.
    settings.setWhitelist(std::string(1030, '1'));
    EXPECT_EQ(settings.whitelistText(), std::string(1024, '1'));
    settings.setWhitelist("");
    EXPECT_EQ(settings.whitelistText(), "");
    // The explicit length 13 (8 + 1 + 4) carries the NUL and the tail into the string; without it
    // the literal would already end at the NUL and the cut would go untested.
    settings.setWhitelist(std::string("10.0.0.1\0tail", 13));
    EXPECT_EQ(settings.whitelistText(), "10.0.0.1");
}

}  // namespace
