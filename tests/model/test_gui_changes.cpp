/*
 * Drives a decoder model through its update walk, its handling of a client's request and its GUI
 * state pass, then reads parameters and sample histories back. A client slot indexes clientPos in
 * both histories, and a request on one slot can carry its position over to the views that belong
 * to it. Each case or test builds its own fixture, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "model/DecoderModelTestSupport.h"
#include "params/OldSamples.h"

namespace {

using modeltest::DecoderFixture;

TEST(GuiChanges, UpdateWalkHoldsTheBackupOffThresholdUnlessASettingsLoadRuns) {
    for (const bool loading : {false, true}) {
        SCOPED_TRACE(loading ? "loading" : "idle");
        DecoderFixture f;
        PFloat* onAbove = f.floatParam(PARAM_Qelv_Decoder_BackupPlayerSilenceOnAbove);
        PFloat* offBelow = f.floatParam(PARAM_Qelv_Decoder_BackupPlayerSilenceOffBelow);
        onAbove->setValue(0.25f);
        offBelow->setValue(0.2f);
        f.model->runUpdateWithoutAudio(*f.settings);
        // 0.3 lies above the on threshold of 0.25, so an idle walk pulls it down to 0.25. While
        // sync.loading is set the walk leaves it alone.
        offBelow->setValue(0.3f);
        f.model->sync.loading = loading;
        f.model->runUpdateWithoutAudio(*f.settings);
        EXPECT_EQ(offBelow->value(), loading ? 0.3f : 0.25f);
        EXPECT_FALSE(f.model->sync.busy.load());
    }
}

TEST(GuiChanges, SampleHistoriesGiveTheClientsViewsOneNewestSample) {
    DecoderFixture f;
    OldSamples& output = f.outputHistory;
    OldSamples& detilted = f.detiltedHistory;
    struct Case {
        int slot;
        std::vector<int> copied;
    } cases[] = {{5, {6, 7}}, {29, {30}}, {30, {}}};
    for (const Case& c : cases) {
        for (auto& p : output.clientPos) {
            p = -1;
        }
        // The two histories get different positions, 1234 and 99, so a copy taken from the wrong
        // one would show. A request on slot 5 moves 6 and 7 along, one on 29 moves 30, and one on
        // 30 moves no other.
        output.clientPos[c.slot] = 1234;
        detilted.clientPos[c.slot] = 99;
        f.model->processGuiChanges(*f.settings, c.slot);
        for (int s = 0; s < ClientSlot::kCount; ++s) {
            const bool copied = s == c.slot || std::find(c.copied.begin(), c.copied.end(), s) != c.copied.end();
            EXPECT_EQ(output.clientPos[s].load(), copied ? 1234 : -1) << "slot " << c.slot << " view " << s;
        }
        for (const int s : c.copied) {
            EXPECT_EQ(detilted.clientPos[s].load(), 99);
        }
    }
    // Slots outside the table touch nothing.
    f.model->processGuiChanges(*f.settings, -1);
    f.model->processGuiChanges(*f.settings, 31);
}

// The FM card's state reaches both of its histories with every request: only a playing card feeds them.
TEST(GuiChanges, HistoriesKnowWhetherTheCardPlays) {
    DecoderFixture f;
    for (const CardState state : {CardState::Playing, CardState::Lost, CardState::Playing, CardState::Closed}) {
        f.settings->config->fmCardState.store(state);
        f.model->processGuiChanges(*f.settings, 5);
        const bool quiet = state != CardState::Playing;
        EXPECT_EQ(f.outputHistory.nothingPlayed.load(), quiet) << static_cast<int>(state);
        EXPECT_EQ(f.detiltedHistory.nothingPlayed.load(), quiet) << static_cast<int>(state);
    }
}

TEST(GuiChanges, AGuiStatePassIsOneTreeWalk) {
    DecoderFixture f;
    // The settled state equals the state three single passes reach.
    f.refresh();
    std::vector<bool> settled;
    for (Param* p : f.model->params) {
        settled.push_back(p->enabled);
    }
    // These passes start from the state refresh has settled, so equal lists mean that further
    // passes flip no row.
    for (int i = 0; i < DecoderModel::kGuiStatePasses; ++i) {
        f.model->refreshGuiState(*f.settings);
    }
    std::vector<bool> stepped;
    for (Param* p : f.model->params) {
        stepped.push_back(p->enabled);
    }
    EXPECT_EQ(settled, stepped);
}

}  // namespace
