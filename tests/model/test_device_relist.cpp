#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DecoderModelTestSupport.h"
#include "params/IdName.h"
#include "params/PEnum.h"

namespace {

using modeltest::DecoderFixture;
using modeltest::standardInputs;

template <typename Condition>
bool waitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A sound server started after the decoder: the device list that found no card is listed again once the
// sound system was initialised anew, and both device choices offer the cards; a saved card that was
// missing is chosen again by its name.
TEST(DeviceList, AnEmptyListIsListedAgainAfterTheSoundSystemStartsAnew) {
    std::atomic<uint64_t> generation{1};
    std::atomic<int> listings{0};
    std::atomic<bool> reinitialiseAsked{false};
    std::atomic<bool> cardsPresent{false};
    DecoderModelInputs inputs = standardInputs();
    inputs.soundcards.clear();
    inputs.soundSystemGeneration = [&] { return generation.load(); };
    inputs.relistSoundcards = [&](bool reinitialise) {
        ++listings;
        reinitialiseAsked = reinitialise;
        std::vector<SoundcardRecord> found;
        if (cardsPresent) {
            found = {{0, "Card A (ALSA)", "Card A (ALSA)"}, {3, "Card B (JACK)", "Card B (JACK)"}};
        }
        return found;
    };
    DecoderFixture f(std::move(inputs));
    PEnum* fm = f.enumParam(NOSAVEPARAM_DSO_Device);
    PEnum* demod = f.enumParam(PARAM_DEM_Device);
    ASSERT_EQ(fm->optionCount, 1);
    EXPECT_STREQ(fm->optionLabel(0), kNoSoundCardsText);
    // The operator's saved card, missing today.
    fm->setValue(fm->parse(0, "Card B (JACK)"));
    ASSERT_TRUE(fm->notDetected);

    auto request = [&] { f.model->processGuiChanges(*f.settings, 0); };
    // Nothing new: no listing on every request.
    request();
    request();
    EXPECT_EQ(listings.load(), 0);

    // The sound system was initialised anew but still finds nothing: the list stays as it was.
    generation = 2;
    request();
    ASSERT_TRUE(waitUntil([&] { return listings.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    request();
    EXPECT_FALSE(reinitialiseAsked.load());
    EXPECT_EQ(fm->optionCount, 1);

    // The sound server is up and the card supervisor initialised again: the cards are offered.
    cardsPresent = true;
    generation = 3;
    request();
    ASSERT_TRUE(waitUntil([&] { return listings.load() == 2; }));
    ASSERT_TRUE(waitUntil([&] {
        request();
        return fm->optionCount == 2;
    }));
    EXPECT_EQ(demod->optionCount, 2);
    EXPECT_EQ(demod->options, fm->options);
    EXPECT_FALSE(fm->notDetected);
    EXPECT_EQ(fm->value(), 3);
    EXPECT_STREQ(fm->valueText(0), "Card B (JACK)");

    // A list with cards is never listed again by requests.
    generation = 4;
    request();
    request();
    EXPECT_EQ(listings.load(), 2);
}

// The process waits for a listing in flight before its settings go, since the lister logs through them.
TEST(DeviceList, FinishingWaitsForAListingInFlight) {
    std::atomic<bool> listingEnded{false};
    std::atomic<uint64_t> generation{1};
    DecoderModelInputs inputs = standardInputs();
    inputs.soundcards.clear();
    inputs.soundSystemGeneration = [&] { return generation.load(); };
    inputs.relistSoundcards = [&](bool) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        listingEnded = true;
        return std::vector<SoundcardRecord>{};
    };
    DecoderFixture f(std::move(inputs));
    generation = 2;  // the sound system started anew: the next request lists again
    f.model->processGuiChanges(*f.settings, 0);
    f.model->finishSoundcardListing();
    EXPECT_TRUE(listingEnded.load());
    f.model->finishSoundcardListing();  // nothing in flight: returns at once
}

// The settings name a card that a list with other cards lacks (its sound server starts later): the list is
// taken again every interval, initialising the sound system anew, without a browser and without retiring a
// table each time; when the card comes it is chosen and pushed to the output at once, and the other
// choice follows its own card by name though the new list numbers the cards anew.
TEST(DeviceList, ANamedCardMissingFromAListWithCardsIsLookedForAndPlayedWhenItComes) {
    std::atomic<int> listings{0};
    std::atomic<int> reinitialisations{0};
    std::atomic<bool> cardPresent{false};
    DecoderModelInputs inputs = standardInputs();
    inputs.soundcards = {{0, "Card A (ALSA)", "Card A (ALSA)"}};
    inputs.soundSystemGeneration = [] { return uint64_t{1}; };
    inputs.relistInterval = std::chrono::milliseconds(40);
    inputs.relistSoundcards = [&](bool reinitialise) {
        ++listings;
        reinitialisations += reinitialise ? 1 : 0;
        if (cardPresent) {
            return std::vector<SoundcardRecord>{{0, "Card B (JACK)", "Card B (JACK)"},
                                                {1, "Card A (ALSA)", "Card A (ALSA)"}};
        }
        return std::vector<SoundcardRecord>{{0, "Card A (ALSA)", "Card A (ALSA)"}};
    };
    DecoderFixture f(std::move(inputs));
    PEnum* fm = f.enumParam(NOSAVEPARAM_DSO_Device);
    PEnum* demod = f.enumParam(PARAM_DEM_Device);
    fm->setValue(fm->parse(0, "Card B (JACK)"));
    demod->setValue(demod->parse(0, "Card A (ALSA)"));
    ASSERT_TRUE(fm->notDetected);
    ASSERT_EQ(demod->value(), 0);
    f.commit();
    (void)f.target->take();
    const OptionEntry* table = fm->options;

    // Missing: looked for again and again, the sound system initialised anew each time.
    ASSERT_TRUE(waitUntil([&] {
        EXPECT_FALSE(f.model->refreshDeviceList());
        return listings.load() >= 3;
    }));
    EXPECT_EQ(reinitialisations.load(), listings.load());
    EXPECT_TRUE(fm->notDetected);
    EXPECT_EQ(fm->options, table);  // the same list again is no change
    EXPECT_TRUE(f.target->take().empty());

    cardPresent = true;
    ASSERT_TRUE(waitUntil([&] { return f.model->refreshDeviceList(); }));
    EXPECT_FALSE(fm->notDetected);
    EXPECT_EQ(fm->value(), 0);
    EXPECT_STREQ(fm->valueText(0), "Card B (JACK)");
    EXPECT_EQ(demod->value(), 1);
    EXPECT_STREQ(demod->valueText(0), "Card A (ALSA)");
    EXPECT_EQ(f.values().fmDevice, 0);
    EXPECT_EQ(f.values().demodDevice, 1);
    const std::vector<std::string> pushed = f.target->take();
    EXPECT_NE(std::find(pushed.begin(), pushed.end(), "setSoundcard 0"), pushed.end());

    // Found: nothing is listed any more.
    const int found = listings.load();
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(f.model->refreshDeviceList());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(listings.load(), found);
}

// A sound library too slow for the bound on its calls at the start (a busy machine) leaves the start's
// listing cut short, and it tells nothing about the cards it lacks. A choice that names no card takes the
// card it starts on (the settings' default device 0) once a listing finds it, and the output is told at
// once, as at a start with an answering library. A listing the library answered settles it: what one
// lacks is missing. A start that really found no card, a card the operator chose and a card the settings
// name are left to the rules they had.
TEST(DeviceList, AChoiceThatNamesNoCardTakesItsStartCardOnceAListingCutShortAtTheStartIsAnswered) {
    const SoundcardRecord cardA{0, "Card A (ALSA)", "Card A (ALSA)"};
    const SoundcardRecord cardB{3, "Card B (JACK)", "Card B (JACK)"};
    const SoundcardListing bothCards{{cardA, cardB}};
    const SoundcardListing nothingAnswered{{}, true};
    struct Case {
        const char* what;
        SoundcardListing atStart;
        // What the operator or the settings file chose in the FM choice at the start; empty: nothing.
        std::string chosen;
        std::vector<SoundcardListing> later;
        // The FM choice's id after the last listing, and what the output was told then (empty: nothing).
        int fmValue;
        std::string pushed;
    };
    const Case cases[] = {
        {"cut short, then answered", nothingAnswered, "", {nothingAnswered, bothCards}, 0, "setSoundcard 0"},
        {"cut short with a card, then cut short with the start card", {{cardB}, true}, "",
         {{{cardA, cardB}, true}}, 0, "setSoundcard 0"},
        {"cut short, then answered without the start card", nothingAnswered, "", {{{cardB}}}, PEnum::kNoOption, ""},
        {"answered without any card, then cards came", {}, "", {bothCards}, PEnum::kNoOption, ""},
        {"cut short with a card the operator chose", {{cardB}, true}, "Card B (JACK)", {bothCards}, 3, ""},
        {"cut short, a card named in the settings", nothingAnswered, "Card B (JACK)", {nothingAnswered, bothCards}, 3,
         "setSoundcard 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<size_t> listings{0};
        DecoderModelInputs inputs = standardInputs();
        inputs.soundcards = c.atStart.cards;
        inputs.soundcardsCutShort = c.atStart.cutShort;
        inputs.soundSystemGeneration = [] { return uint64_t{1}; };
        inputs.relistInterval = std::chrono::milliseconds(20);
        inputs.relistSoundcards = [&](bool) {
            // One more than the case has: the model looked on after the last.
            const size_t n = listings++;
            return n < c.later.size() ? c.later[n] : c.later.back();
        };
        DecoderFixture f(std::move(inputs));
        PEnum* fm = f.enumParam(NOSAVEPARAM_DSO_Device);
        if (!c.chosen.empty()) {
            fm->setFromText(0, c.chosen.c_str());
        }
        f.commit();
        (void)f.target->take();

        ASSERT_TRUE(waitUntil([&] {
            (void)f.model->refreshDeviceList();
            return listings.load() >= c.later.size();
        }));
        // The last listing is taken in, and nothing is looked for any more.
        for (int i = 0; i < 10; ++i) {
            (void)f.model->refreshDeviceList();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        f.model->finishSoundcardListing();
        (void)f.model->refreshDeviceList();
        EXPECT_EQ(listings.load(), c.later.size());
        EXPECT_EQ(fm->value(), c.fmValue);
        std::vector<std::string> soundcardCalls;
        for (const std::string& call : f.target->take()) {
            if (call.starts_with("setSoundcard")) {
                soundcardCalls.push_back(call);
            }
        }
        EXPECT_EQ(soundcardCalls, c.pushed.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.pushed});
    }
}

}  // namespace
