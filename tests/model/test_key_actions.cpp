#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "model/DecoderModelTestSupport.h"
#include "model/ModelTestSupport.h"
#include "params/PButton.h"
#include "support/CaptureSink.h"

namespace {

using modeltest::DecoderFixture;

const char* const kKey1 = "00112233445566778899aabbccddeeff";
const char* const kKey2 = "ffeeddccbbaa99887766554433221100";

// Types into a field the way a browser does, lets the settings and the GUI state follow, then presses.
void typeAndPress(DecoderFixture& f, int fieldId, const std::string& text, int buttonId) {
    f.setText(fieldId, text);
    f.commit();
    f.refresh();
    static_cast<PButton*>(f.param(buttonId))->press(0);
}

TEST(StreamKeyButtons, ActivateHashMakesATypedKeyTheSavedAndTheNextKey) {
    DecoderFixture f;
    SonmarixInstanceConfig& config = *f.settings->config;
    typeAndPress(f, NOSAVEPARAM_Qelv_Hash, kKey1, NOSAVEPARAM_Qelv_Hash_Apply);
    EXPECT_EQ(f.target->keysChecked, std::vector<std::string>{kKey1});
    EXPECT_EQ(config.settings.nextStreamKey.get(), kKey1);
    EXPECT_STREQ(f.values().streamKeyText, kKey1);
    EXPECT_STREQ(f.textParam(PARAM_Qelv_Key)->value(), kKey1);
    EXPECT_STREQ(f.values().newKeyText, "");
    EXPECT_STREQ(f.textParam(NOSAVEPARAM_Qelv_Hash)->value(), "");
    EXPECT_TRUE(f.values().keyPresent);
    // The copy that follows finds the saved key unchanged and hands nothing over again.
    config.settings.nextStreamKey.set("promoted");
    f.commit();
    EXPECT_EQ(config.settings.nextStreamKey.get(), "promoted");
    EXPECT_STREQ(f.values().streamKeyText, kKey1);
    // The cleared field disables the button again.
    f.refresh();
    EXPECT_FALSE(f.param(NOSAVEPARAM_Qelv_Hash_Apply)->enabled);
}

// "Active hash" shows the key the receiver uses, and an activated key as waiting until its first packet.
TEST(StreamKeyButtons, ActiveHashShowsTheKeyInUseAndTheOneThatWaits) {
    DecoderFixture f;
    SonmarixInstanceConfig& config = *f.settings->config;
    const auto shown = [&] {
        f.refresh();
        return std::string(f.textParam(PARAM_Qelv_Key)->guiValueText(0));
    };
    const std::string masked1 = std::string(28, '*') + "eeff";
    typeAndPress(f, NOSAVEPARAM_Qelv_Hash, kKey1, NOSAVEPARAM_Qelv_Hash_Apply);
    EXPECT_EQ(shown(), "none (next ****eeff waiting)");
    config.settings.streamKey.set(kKey1);  // its first packet came
    config.settings.nextStreamKey.set("");
    EXPECT_EQ(shown(), masked1);
    typeAndPress(f, NOSAVEPARAM_Qelv_Hash, kKey2, NOSAVEPARAM_Qelv_Hash_Apply);
    EXPECT_EQ(shown(), "****eeff (next ****1100 waiting)");
    // The settings file has the activated key all the same.
    EXPECT_STREQ(f.textParam(PARAM_Qelv_Key)->valueText(0), kKey2);
}

// What the browsers read of the key box: nothing of a text, only what the decoder did with the last one.
std::string boxAnswer(DecoderFixture& f) { return f.textParam(NOSAVEPARAM_Qelv_Hash)->browserText(0, "*"); }

const std::string kRefused = std::string("Not taken: ") + modeltest::RecordingTarget::kKeyFault;

// A refused text goes from the box as a key does, so the button it enabled is disabled again and a second
// press has nothing to repeat; the box tells every browser why it was not taken.
TEST(StreamKeyButtons, ActivateHashRefusesWhatIsNotAKey) {
    for (const std::string& typed : {std::string(31, 'a'), std::string("0011223344556677889900aabbccddez")}) {
        SCOPED_TRACE(typed);
        DecoderFixture f;
        typeAndPress(f, NOSAVEPARAM_Qelv_Hash, typed, NOSAVEPARAM_Qelv_Hash_Apply);
        EXPECT_EQ(f.target->keysChecked, std::vector<std::string>{typed});
        EXPECT_EQ(f.settings->config->settings.nextStreamKey.get(), "");
        EXPECT_STREQ(f.values().streamKeyText, "");
        EXPECT_STREQ(f.values().newKeyText, "");
        EXPECT_STREQ(f.textParam(NOSAVEPARAM_Qelv_Hash)->value(), "");
        EXPECT_EQ(boxAnswer(f), kRefused);
        f.commit();
        f.refresh();
        EXPECT_FALSE(f.param(NOSAVEPARAM_Qelv_Hash_Apply)->enabled);
        static_cast<PButton*>(f.param(NOSAVEPARAM_Qelv_Hash_Apply))->press(0);
        EXPECT_EQ(f.target->keysChecked, std::vector<std::string>{typed}) << "the second press judged a text again";
        EXPECT_EQ(boxAnswer(f), kRefused);
    }
}

// A text longer than a key, typed or pasted into the box and pressed in the same request, is judged whole:
// refused at every press that comes with it, and nothing changes. A key typed so is taken by that press.
TEST(StreamKeyButtons, ATextIsJudgedWholeAtEveryPressThatComesWithIt) {
    const std::string longer = std::string(kKey1) + "0";
    for (const std::string& typed : {longer, std::string(kKey1) + std::string(60, 'a')}) {
        SCOPED_TRACE(typed);
        DecoderFixture f;
        f.setText(PARAM_Qelv_Key, kKey2);
        f.commit();
        f.refresh();
        for (int press = 1; press <= 2; ++press) {
            f.setText(NOSAVEPARAM_Qelv_Hash, typed);
            EXPECT_EQ(boxAnswer(f), "") << "a new text keeps the answer to the one before";
            static_cast<PButton*>(f.param(NOSAVEPARAM_Qelv_Hash_Apply))->press(0);
            EXPECT_EQ(boxAnswer(f), kRefused);
            f.commit();
            f.refresh();
        }
        EXPECT_EQ(f.target->keysChecked, (std::vector<std::string>{typed, typed}));
        EXPECT_STREQ(f.values().streamKeyText, kKey2);
        EXPECT_STREQ(f.textParam(PARAM_Qelv_Key)->value(), kKey2);
    }
    // The blanks and line end that a paste brings around a key are not part of the text judged.
    DecoderFixture f;
    f.setText(NOSAVEPARAM_Qelv_Hash, std::string(" ") + kKey1 + "\r\n");
    static_cast<PButton*>(f.param(NOSAVEPARAM_Qelv_Hash_Apply))->press(0);
    EXPECT_EQ(f.target->keysChecked, std::vector<std::string>{kKey1});
    EXPECT_EQ(f.settings->config->settings.nextStreamKey.get(), kKey1);
    EXPECT_STREQ(f.textParam(PARAM_Qelv_Key)->value(), kKey1);
    EXPECT_EQ(boxAnswer(f), "");
}

// The operator types a corrected key after a refused one and clicks once: the page lets the click through
// while its text is on its way, so the corrected text and the press come in one request, before the
// settings copy has the text. The answer to the refused text goes with it.
TEST(StreamKeyButtons, ACorrectedKeyIsActivatedByThePressThatComesWithIt) {
    DecoderFixture f;
    const std::string notAKey = std::string(kKey1).replace(10, 1, "x");
    typeAndPress(f, NOSAVEPARAM_Qelv_Hash, notAKey, NOSAVEPARAM_Qelv_Hash_Apply);
    ASSERT_EQ(f.settings->config->settings.nextStreamKey.get(), "");
    ASSERT_EQ(boxAnswer(f), kRefused);
    f.commit();
    f.refresh();
    f.setText(NOSAVEPARAM_Qelv_Hash, kKey1);
    static_cast<PButton*>(f.param(NOSAVEPARAM_Qelv_Hash_Apply))->press(0);
    EXPECT_EQ(f.target->keysChecked, (std::vector<std::string>{notAKey, kKey1}));
    EXPECT_EQ(f.settings->config->settings.nextStreamKey.get(), kKey1);
    EXPECT_STREQ(f.textParam(PARAM_Qelv_Key)->value(), kKey1);
    EXPECT_STREQ(f.textParam(NOSAVEPARAM_Qelv_Hash)->value(), "");
    EXPECT_EQ(boxAnswer(f), "");
}

TEST(StreamKeyButtons, EmptyFieldsLeaveTheButtonsWithoutEffect) {
    DecoderFixture f;
    f.refresh();
    static_cast<PButton*>(f.param(NOSAVEPARAM_Qelv_Hash_Apply))->press(0);
    static_cast<PButton*>(f.param(NOSAVEPARAM_Qelv_Password_Apply))->press(0);
    EXPECT_TRUE(f.target->keysChecked.empty());
    EXPECT_TRUE(f.target->passwordsDerived.empty());
    EXPECT_EQ(f.target->take(), std::vector<std::string>{});
}

TEST(StreamKeyButtons, PasswordToHashSavesTheDerivedKeyAndForgetsThePassword) {
    DecoderFixture f;
    f.target->derivedKey = kKey2;
    typeAndPress(f, NOSAVEPARAM_Qelv_Password, "correct horse", NOSAVEPARAM_Qelv_Password_Apply);
    EXPECT_EQ(f.target->passwordsDerived, std::vector<std::string>{"correct horse"});
    EXPECT_EQ(f.settings->config->settings.nextStreamKey.get(), kKey2);
    EXPECT_STREQ(f.values().streamKeyText, kKey2);
    EXPECT_STREQ(f.textParam(PARAM_Qelv_Key)->value(), kKey2);
    EXPECT_STREQ(f.values().passwordText, "");
    EXPECT_STREQ(f.textParam(NOSAVEPARAM_Qelv_Password)->value(), "");
    EXPECT_TRUE(f.values().keyPresent);
    // The saved key reaches the settings file; the password never does.
    const std::string file = f.dir.str() + "/keys.ini";
    ASSERT_EQ(f.model->saveSettings(file.c_str(), *f.settings), 0);
    const std::string text = testsupport::readFile(file);
    EXPECT_NE(text.find(std::string("Stream hash key=") + kKey2), std::string::npos);
    EXPECT_EQ(text.find("correct horse"), std::string::npos);
}

// While an activated key waits for the encoder, the settings file keeps the key in use beside it, and a
// start from that file goes on with both; once the new key is in use, or in a file written before, the
// saved key stands alone, and a start makes it the key in use: a key activated before the stream is back
// waits beside it.
TEST(StreamKeyButtons, TheSettingsFileKeepsTheKeyInUseBesideTheOneThatWaits) {
    DecoderFixture f;
    SonmarixInstanceConfig& config = *f.settings->config;
    const std::string file = f.dir.str() + "/keys.ini";
    config.settings.streamKey.set(kKey1);  // the key the stream plays under
    typeAndPress(f, NOSAVEPARAM_Qelv_Hash, kKey2, NOSAVEPARAM_Qelv_Hash_Apply);
    ASSERT_EQ(f.model->saveSettings(file.c_str(), *f.settings), 0);
    const std::string text = testsupport::readFile(file);
    EXPECT_NE(text.find(std::string("\nStream hash key=") + kKey2 + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\nStream hash key in use=") + kKey1 + "\n"), std::string::npos) << text;

    const auto startFrom = [](const std::string& settingsFile) {
        auto started = std::make_unique<DecoderFixture>();
        EXPECT_TRUE(started->model->loadSettings(settingsFile.c_str(), *started->settings));
        started->commit();
        started->refresh();
        return started;
    };
    // The web interface answers while the cards are listed, before the settings are first applied: from
    // its first answer the start shows the key that waits beside the key in use.
    {
        DecoderFixture listing;
        EXPECT_TRUE(listing.model->loadSettings(file.c_str(), *listing.settings));
        listing.refresh();
        EXPECT_EQ(listing.settings->config->settings.nextStreamKey.get(), kKey2);
        EXPECT_STREQ(listing.textParam(PARAM_Qelv_Key)->guiValueText(0), "****eeff (next ****1100 waiting)");
    }
    const auto restarted = startFrom(file);
    EXPECT_EQ(restarted->settings->config->settings.streamKey.get(), kKey1);
    EXPECT_EQ(restarted->settings->config->settings.nextStreamKey.get(), kKey2);
    EXPECT_STREQ(restarted->textParam(PARAM_Qelv_Key)->guiValueText(0), "****eeff (next ****1100 waiting)");

    // The encoder moved to the new key: it alone is written.
    config.settings.streamKey.set(kKey2);
    config.settings.nextStreamKey.set("");
    ASSERT_EQ(f.model->saveSettings(file.c_str(), *f.settings), 0);
    EXPECT_EQ(testsupport::readFile(file).find("Stream hash key in use"), std::string::npos);
    const auto moved = startFrom(file);
    EXPECT_EQ(moved->settings->config->settings.streamKey.get(), kKey2);
    EXPECT_EQ(moved->settings->config->settings.nextStreamKey.get(), "");
    EXPECT_STREQ(moved->textParam(PARAM_Qelv_Key)->guiValueText(0), (std::string(28, '*') + "1100").c_str());
    typeAndPress(*moved, NOSAVEPARAM_Qelv_Hash, kKey1, NOSAVEPARAM_Qelv_Hash_Apply);
    moved->refresh();
    EXPECT_EQ(moved->settings->config->settings.streamKey.get(), kKey2);
    EXPECT_EQ(moved->settings->config->settings.nextStreamKey.get(), kKey1);
    EXPECT_STREQ(moved->textParam(PARAM_Qelv_Key)->guiValueText(0), "****1100 (next ****eeff waiting)");
}

std::string upperCase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// A key is the same key in either case: the key in use typed in upper case and activated is no key that
// waits, in the readout or in the settings file; nor is it in a file that an earlier save left with both
// spellings.
TEST(StreamKeyButtons, TheKeyInUseTypedInUpperCaseIsTheKeyInUse) {
    DecoderFixture f;
    SonmarixInstanceConfig& config = *f.settings->config;
    const std::string file = f.dir.str() + "/keys.ini";
    const std::string masked1 = std::string(28, '*') + "eeff";
    config.settings.streamKey.set(kKey1);
    typeAndPress(f, NOSAVEPARAM_Qelv_Hash, upperCase(kKey1), NOSAVEPARAM_Qelv_Hash_Apply);
    f.refresh();
    EXPECT_STREQ(f.textParam(PARAM_Qelv_Key)->guiValueText(0), masked1.c_str());
    ASSERT_EQ(f.model->saveSettings(file.c_str(), *f.settings), 0);
    EXPECT_EQ(testsupport::readFile(file).find("Stream hash key in use"), std::string::npos) << testsupport::readFile(file);

    modeltest::writeText(file, "[Ardune Sonmarix Decoder]\nPassword protect stream=1\nStream hash key=" +
                                   upperCase(kKey1) + "\nStream hash key in use=" + kKey1 + "\n");
    DecoderFixture started;
    ASSERT_TRUE(started.model->loadSettings(file.c_str(), *started.settings));
    started.commit();
    started.refresh();
    EXPECT_EQ(started.settings->config->settings.nextStreamKey.get(), "");
    EXPECT_STREQ(started.textParam(PARAM_Qelv_Key)->guiValueText(0), (std::string(28, '*') + "EEFF").c_str());
}

TEST(StreamKeyButtons, FailedDerivationKeepsThePasswordAndStillApplies) {
    DecoderFixture f;
    f.setText(NOSAVEPARAM_Qelv_Password, "pw");
    f.copy();
    f.refresh();
    f.target->take();
    static_cast<PButton*>(f.param(NOSAVEPARAM_Qelv_Password_Apply))->press(0);
    EXPECT_EQ(f.target->take(), (std::vector<std::string>{"deriveStreamKey", "setSoundcard 0", "listen 1 8854", "enable 1"}));
    EXPECT_STREQ(f.values().passwordText, "pw");
    EXPECT_STREQ(f.values().streamKeyText, "");
    EXPECT_EQ(f.settings->config->settings.nextStreamKey.get(), "");
}

TEST(StreamKeyButtons, KeysNeverReachTheLog) {
    DecoderFixture f;
    auto capture = std::make_shared<testsupport::CaptureSink>(false);
    SonmarixLogger::Logger& logger = f.settings->logger();
    logger.addSink(capture);
    logger.enable();
    f.target->sourceExists = false;  // makes the settings application log
    f.target->derivedKey = kKey2;
    typeAndPress(f, NOSAVEPARAM_Qelv_Hash, kKey1, NOSAVEPARAM_Qelv_Hash_Apply);
    typeAndPress(f, NOSAVEPARAM_Qelv_Password, "correct horse", NOSAVEPARAM_Qelv_Password_Apply);
    f.setText(PARAM_Qelv_Key, kKey1);
    f.commit();
    logger.stop();
    const std::vector<SonmarixLogger::LogRecord> records = capture->captured();
    EXPECT_FALSE(records.empty());
    for (const SonmarixLogger::LogRecord& record : records) {
        const std::string text = record.text;
        EXPECT_EQ(text.find(kKey1), std::string::npos) << text;
        EXPECT_EQ(text.find(kKey2), std::string::npos) << text;
        EXPECT_EQ(text.find("correct horse"), std::string::npos) << text;
    }
}

}  // namespace
