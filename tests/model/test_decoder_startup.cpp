/*
 * Checks that the decoder's saved settings survive a trip through the settings file, and that
 * starting up with such a file reaches the receiver, the error list and the GUI state. The round
 * trip uses two fixtures, one after the other, so that the file is what carries the values across.
 * The start-up tests work on one fixture: values are loaded or set, commit() copies them into the
 * settings and makes the calls on the target, refresh() brings the GUI state up to date, and
 * target->take() hands over the recorded calls. Those calls are compared as whole lists, so an
 * extra call or a different order fails as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/Notification.h"
#include "model/DecoderModelTestSupport.h"
#include "model/ModelTestSupport.h"
#include "model/SettingsFile.h"
#include "params/PButton.h"
#include "params/PErrorList.h"

namespace {

using modeltest::DecoderFixture;

// A value other than its default for every saved parameter, as its settings-file text.
struct SavedValue {
    int id;
    // Goes in through setFromText, so a choice is given by the text of its option ("eth0", "75")
    // and not by the option's id.
    const char* text;
};

const SavedValue kSavedValues[] = {
    {PARAM_WebserverEnable, "0"},
    {PARAM_WebserverPort, "8181"},
    {PARAM_WebServer_Whitelist, "10.0.0.0/8 192.168.1.5"},
    {NOSAVEPARAM_DSO_Device, "Card B (JACK)"},
    {PARAM_DSO_Volume, "0.5"},
    {PARAM_fmoutputtilt_on, "1"},
    {PARAM_fmoutputtilt_rc, "0.000075"},
    {PARAM_fm_calibrate_hightilt_on, "1"},
    {PARAM_fm_calibrate_hightilt_rc, "0.25"},
    {PARAM_DEM_On, "1"},
    {PARAM_DEM_DeeemphasisTime, "75"},
    {PARAM_DEM_Device, "Card B (JACK)"},
    {PARAM_DEM_Volume, "0.25"},
    {PARAM_Qelv_Decoder_Enabled, "0"},
    {PARAM_Qelv_Decoder_Port, "9000"},
    {PARAM_Qelv_Decoder_SubscribeMulticastIP, "239.1.2.3"},
    {PARAM_Qelv_Decoder_SubscribeMulticastNIC, "eth0"},
    {PARAM_Qelv_Decoder_Delay, "2.5"},
    {PARAM_Qelv_Decoder_BackupPlayerOn, "1"},
    {PARAM_Qelv_Decoder_BackupFile, "C:\\audio\\backup one.wav"},
    {PARAM_Qelv_Decoder_BackupTimeout, "30"},
    {PARAM_Qelv_Decoder_BackupReset, "12"},
    {PARAM_Qelv_Decoder_BackupPlayerForced, "1"},
    {PARAM_Qelv_Decoder_BackupPlayerSilenceHyst, "1"},
    {PARAM_Qelv_Decoder_BackupPlayerSilenceMeasureTime, "300"},
    {PARAM_Qelv_Decoder_BackupPlayerSilenceMeasureAddSilenceSeconds, "10"},
    {PARAM_Qelv_Decoder_BackupPlayerSilenceOnAbove, "0.25"},
    {PARAM_Qelv_Decoder_BackupPlayerSilenceOffBelow, "0.2"},
    {PARAM_Qelv_Decoder_BackupPlayerSilenceMinimumNofDropouts, "4"},
    {PARAM_Qelv_gps_stamping_enabled, "1"},
    {PARAM_Qelv_GpsNmeaDeviceSelection, "COM3"},
    {PARAM_Qelv_GpsNmeaDeviceName, "/dev/ttyUSB0"},
    {PARAM_Qelv_GpsNmeaDeviceBaudrate, "115200"},
    {PARAM_Qelv_Decoder_GpsPreciseDelay, "0.0005"},
    {PARAM_Qelv_GpsMeasureReferenceDelay, "1"},
    {PARAM_Qelv_PasswordProtectStream, "1"},
    {PARAM_Qelv_Key, "00112233445566778899aabbccddeeff"},
    {PARAM_Qelv_FileNotifyReceivingNoStreamEnabled, "1"},
    {PARAM_Qelv_FileNotifyReceivingStreamOkEnabled, "1"},
};

TEST(DecoderSettingsFile, EverySavedParameterComesBackFromTheFile) {
    // The same 39 that the tree test counts in a freshly written file: a parameter that becomes
    // saved needs a row in this table too.
    ASSERT_EQ(std::size(kSavedValues), 39u);
    testsupport::TempDir dir;
    const std::string file = dir.str() + "/roundtrip.ini";
    std::vector<std::string> written;
    {
        // The inner scope destroys this model before the second one is built.
        DecoderFixture before;
        for (const SavedValue& v : kSavedValues) {
            Param* p = before.param(v.id);
            ASSERT_TRUE(p->isPersistent()) << IdName(v.id);
            const std::string old = p->valueText(0);
            p->setFromText(0, v.text);
            // A text that parses to the default would come back equal even if it had never been
            // saved, so each row first has to prove that it changes something.
            ASSERT_NE(p->valueText(0), old) << IdName(v.id);
            // The parameter's own text is recorded instead of the table's, so another spelling of
            // the same number does not count as a loss.
            written.emplace_back(p->valueText(0));
        }
        // Never saved, so never restored.
        before.setText(NOSAVEPARAM_Qelv_Password, "correct horse");
        before.boolParam(PARAM_fmoutputtilt_tone_on)->setValue(true);
        // Zero means success here, while loadSettings reports success as true.
        ASSERT_EQ(before.model->saveSettings(file.c_str(), *before.settings), 0);
    }
    DecoderFixture after;
    ASSERT_TRUE(after.model->loadSettings(file.c_str(), *after.settings));
    for (size_t i = 0; i < std::size(kSavedValues); ++i) {
        EXPECT_EQ(after.param(kSavedValues[i].id)->valueText(0), written[i]) << IdName(kSavedValues[i].id);
    }
    // Compared with the literal, because the loop above would also pass if setFromText had already
    // altered the backslashes: written holds the text after that step.
    EXPECT_STREQ(after.textParam(PARAM_Qelv_Decoder_BackupFile)->value(), "C:\\audio\\backup one.wav");
    EXPECT_STREQ(after.textParam(NOSAVEPARAM_Qelv_Password)->value(), "");
    EXPECT_FALSE(after.boolParam(PARAM_fmoutputtilt_tone_on)->value());
    // The loading flag must be down again once loadSettings has returned.
    EXPECT_FALSE(after.model->sync.loading.load());
}

// The start-up order: model with its tree, notifications into the error list, the settings file, the
// copy into the settings (and with it the saved key to the receiver), the application, the GUI state.
TEST(DecoderStartup, LoadedSettingsReachTheDecoderAndTheGuiState) {
    DecoderFixture f;
    const std::string file = f.dir.str() + "/Sonmarix_Decoder.ini";
    modeltest::writeText(file,
                         "[Ardune Sonmarix Decoder]\n"
                         "Ardune Sonmarix Port=9000\n"
                         "Password protect stream=1\n"
                         "Stream hash key=00112233445566778899aabbccddeeff\n"
                         "Subscribe to multicast NIC=eth0\n"
                         "Subscribe to multicast IP=239.1.2.3\n"
                         "[Web interface]\n"
                         "Whitelist=127.0.0.1\n");
    SonmarixInstanceConfig& config = *f.settings->config;
    postNotificationText(config.notifications, kNotificationKindInfo, kNotifyIdNone, "posted before the list");

    ASSERT_TRUE(f.model->attachNotifications(config.notifications));
    // A second attach is refused and must not disturb the first. The later text landing in entry
    // 1, right behind entry 0, also shows that the early one was not delivered twice.
    EXPECT_FALSE(f.model->attachNotifications(config.notifications));
    ASSERT_TRUE(f.model->loadSettings(file.c_str(), *f.settings));
    f.commit();
    f.refresh();

    PArduneKoekError* list = f.model->errorList();
    EXPECT_NE(std::string(list->messageTexts[0]).find("posted before the list"), std::string::npos);
    postNotificationText(config.notifications, kNotificationKindInfo, kNotifyIdNone, "posted after");
    EXPECT_NE(std::string(list->messageTexts[1]).find("posted after"), std::string::npos);

    EXPECT_EQ(f.settings->whitelistText(), "127.0.0.1");
    // The saved key is the key in use: nothing waits.
    EXPECT_EQ(config.settings.streamKey.get(), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(config.settings.nextStreamKey.get(), "");
    EXPECT_TRUE(config.settings.settingFlags[kFlagStreamProtection].load());
    EXPECT_TRUE(f.values().keyPresent);
    // The file names the interface as eth0; what the settings and the subscribe call get is the
    // address of that interface.
    EXPECT_STREQ(f.values().multicastNicText, "192.168.1.10");
    // The order counts: the subscription comes before listening, and enabling comes last. Port
    // 9000 from the file has replaced the default 8854.
    EXPECT_EQ(f.target->take(), (std::vector<std::string>{"setSoundcard 0", "subscribe 1 [239.1.2.3] [192.168.1.10]",
                                                          "listen 1 9000", "enable 1"}));
    EXPECT_TRUE(f.param(PARAM_Qelv_PasswordProtectStream)->enabled);
    EXPECT_TRUE(f.param(ID_OPEN_Qelv_SECURITY_TOP)->enabled);
    EXPECT_TRUE(f.param(PARAM_Qelv_Key)->enabled);
    // Nothing changed since: the next commit pushes nothing.
    f.commit();
    // take() also empties the record, so this list covers only what happened after the previous
    // take().
    EXPECT_EQ(f.target->take(), std::vector<std::string>{});
}

TEST(DecoderStartup, WithoutASettingsApplicationNothingIsPushed) {
    DecoderFixture f;
    // With a null applier the commits still have to copy values into the settings, which the key
    // text at the end shows, while the target sees no call at all.
    f.settings->applier = nullptr;
    f.setText(PARAM_Qelv_Key, "00112233445566778899aabbccddeeff");
    f.commit();
    f.setText(NOSAVEPARAM_Qelv_Hash, "00112233445566778899aabbccddeeff");
    f.commit();
    f.refresh();
    // The typed hash equals the key set earlier, so the key expected below is the same before and
    // after the press.
    static_cast<PButton*>(f.param(NOSAVEPARAM_Qelv_Hash_Apply))->press(0);
    EXPECT_EQ(f.target->take(), std::vector<std::string>{});
    EXPECT_STREQ(f.values().streamKeyText, "00112233445566778899aabbccddeeff");
}

TEST(DecoderStartup, TheModelIsTheOwnersReadyModelForItsLifetime) {
    DecoderFixture f;
    EXPECT_EQ(f.root.model, f.model.get());
    EXPECT_TRUE(f.root.modelReady);
    // Destroying the model has to clear both the owner's pointer and its ready flag; otherwise the
    // owner would be left with a dangling pointer.
    f.model.reset();
    EXPECT_EQ(f.root.model, nullptr);
    EXPECT_FALSE(f.root.modelReady);
}

}  // namespace
