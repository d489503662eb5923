/*
 * Checks the tray icon from the pixels up: the drawing of each state, the packing for a display
 * depth, the choice of state, and at last the icon object that joins them. State 0 means switched
 * off, 1 receiving and 2 switched on but not receiving. The drawing tests sort every pixel into
 * background, stroke or edge and use that map to check the packed forms. The last tests change
 * shared status values and call refresh() by hand, or let the icon's own thread poll them.
 */
#include "app/TrayIcon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "AppTestSupport.h"
#include "BuildInfo.h"
#include "params/ApplicationRoot.h"
#include "params/IdName.h"
#include "params/PBool.h"
#include "params/ParameterModel.h"

namespace {

using apptest::waitUntil;

struct Rgb {
    int red;
    int green;
    int blue;
    bool operator==(const Rgb&) const = default;
};

// Lets a failed comparison print the colour as numbers. It sits in the same namespace as Rgb so
// that argument-dependent lookup finds it from inside GoogleTest.
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << c.red << ", " << c.green << ", " << c.blue << ")";
}

// Reads one pixel of a 16 by 16 picture with four bytes each, stored as blue, green, red and a
// byte that must be zero. Row 1, column 2 starts at byte (16 + 2) * 4 = 72. A fourth byte that is
// not zero is reported, and the colour is still returned.
Rgb pixelAt(const TrayPixels& pixels, int row, int column) {
    const uint8_t* p = &pixels[static_cast<size_t>((row * 16 + column) * 4)];
    EXPECT_EQ(p[3], 0) << row << "," << column;
    return Rgb{p[2], p[1], p[0]};
}

// The expected ramp depends on the row alone. States 0 and 1 share the blue one, and state 2 is
// the same with red and blue exchanged.
Rgb background(int state, int row) {
    return state == 2 ? Rgb{128 + 8 * row, 64 + row, 32 + row} : Rgb{32 + row, 64 + row, 128 + 8 * row};
}

enum class Role { Background, Stroke, Edge };

// What each pixel of a state's icon is, checked against the colours of that state.
std::vector<Role> classify(int state) {
    // Any pixel that fits none of the three roles is a test failure, so the result is also a full
    // check of the picture.
    TrayPixels pixels{};
    drawTrayIcon(state, pixels);
    const int i = state == 0 ? 144 : 255;
    const Rgb stroke{i, i, 255};
    // The edge is the stroke averaged with (32, 64, 128), the blue ramp's first row, in whole
    // numbers: (144 + 32) / 2 = 88 and (255 + 128) / 2 = 191. It is the same on all rows, and in
    // state 2 as well, although the background there is red.
    const Rgb edge{(i + 32) / 2, (i + 64) / 2, 191};
    std::vector<Role> roles;
    for (int row = 0; row < 16; ++row) {
        for (int column = 0; column < 16; ++column) {
            const Rgb c = pixelAt(pixels, row, column);
            // Glyph colours are accepted only in the inner 12 by 12 pixels, so a stroke that
            // strays into the two-pixel border is reported.
            const bool inGlyphArea = row >= 2 && row <= 13 && column >= 2 && column <= 13;
            if (c == background(state, row)) {
                roles.push_back(Role::Background);
            } else if (inGlyphArea && c == stroke) {
                roles.push_back(Role::Stroke);
            } else if (inGlyphArea && c == edge) {
                roles.push_back(Role::Edge);
            } else {
                ADD_FAILURE() << "state " << state << " pixel " << row << "," << column << " is " << c;
                // A role is pushed even after a failure, to keep 256 entries; the callers index
                // the result by pixel number.
                roles.push_back(Role::Background);
            }
        }
    }
    return roles;
}

TEST(TrayIconDrawing, EachStateHasItsRampAndGlyphColours) {
    TrayPixels pixels{};
    struct Corner {
        int state;
        int row;
        Rgb colour;
    };
    // The ramps' ends, and the glyph colours of each state.
    const Corner corners[] = {
        {0, 0, {32, 64, 128}}, {0, 15, {47, 79, 248}}, {1, 0, {32, 64, 128}},
        {1, 15, {47, 79, 248}}, {2, 0, {128, 64, 32}}, {2, 15, {248, 79, 47}},
    };
    // Columns 0 and 15 are outside the glyph area, so they show the bare ramp on every row.
    for (const Corner& c : corners) {
        drawTrayIcon(c.state, pixels);
        EXPECT_EQ(pixelAt(pixels, c.row, 0), c.colour) << "state " << c.state << " row " << c.row;
        EXPECT_EQ(pixelAt(pixels, c.row, 15), c.colour) << "state " << c.state << " row " << c.row;
    }

    const std::vector<Role> off = classify(0);
    const std::vector<Role> receiving = classify(1);
    const std::vector<Role> notReceiving = classify(2);
    EXPECT_EQ(off, receiving) << "the glyph must be the same in every state";
    EXPECT_EQ(off, notReceiving) << "the glyph must be the same in every state";
    // Without these lower bounds a picture with no glyph at all would pass, as three empty glyphs
    // are equal too.
    EXPECT_GT(std::count(off.begin(), off.end(), Role::Stroke), 30);
    EXPECT_GT(std::count(off.begin(), off.end(), Role::Edge), 4);

    drawTrayIcon(0, pixels);
    // Light blue strokes with their edge colour in state 0, white with its edge colour otherwise.
    bool sawStroke = false;
    bool sawEdge = false;
    // Compares with literal colours, whereas classify() computes them, so a mistake in its formula
    // cannot hide a wrong drawing. One pixel of each role is enough, because classify() has
    // already matched the rest.
    for (int k = 0; k < 256; ++k) {
        const Rgb c = pixelAt(pixels, k / 16, k % 16);
        sawStroke = sawStroke || (off[k] == Role::Stroke && c == Rgb{144, 144, 255});
        sawEdge = sawEdge || (off[k] == Role::Edge && c == Rgb{88, 104, 191});
    }
    EXPECT_TRUE(sawStroke && sawEdge);
    drawTrayIcon(2, pixels);
    for (int k = 0; k < 256; ++k) {
        const Rgb c = pixelAt(pixels, k / 16, k % 16);
        // The map made for state 0 serves for state 2, since the glyph was shown above to be the
        // same.
        if (off[k] == Role::Stroke) {
            EXPECT_EQ(c, (Rgb{255, 255, 255}));
        } else if (off[k] == Role::Edge) {
            EXPECT_EQ(c, (Rgb{143, 159, 191}));
        }
    }
}

TEST(TrayIconDrawing, SixteenBitFormPacksEveryPixel) {
    for (int state = 0; state <= 2; ++state) {
        TrayPixels pixels{};
        drawTrayIcon(state, pixels);
        const TrayIconImage image = makeTrayIcon(pixels, 16);
        ASSERT_EQ(image.depth, 16);
        // 256 pixels of two bytes each, with no padding between rows.
        ASSERT_EQ(image.bits.size(), 512u);
        for (int k = 0; k < 256; ++k) {
            const Rgb c = pixelAt(pixels, k / 16, k % 16);
            // Puts the word together low byte first: five bits of red at the top, six of green,
            // five of blue. The remainders of the divisions are dropped.
            const unsigned word = image.bits[static_cast<size_t>(2 * k)] | (image.bits[static_cast<size_t>(2 * k + 1)] << 8);
            EXPECT_EQ(word, static_cast<unsigned>((c.red / 8) << 11 | (c.green / 4) << 5 | (c.blue / 8)))
                << "state " << state << " pixel " << k;
        }
    }
    TrayPixels pixels{};
    drawTrayIcon(0, pixels);
    const TrayIconImage image = makeTrayIcon(pixels, 16);
    // Written out, 4 << 11 is 0x2000, 16 << 5 is 0x200 and blue adds 0x10. This fixed value checks
    // the packing without the formula used in the loop.
    EXPECT_EQ(image.bits[0] | (image.bits[1] << 8), 0x2210);  // (32, 64, 128): 4, 16, 16
}

TEST(TrayIconDrawing, OtherDepthsGiveTheOneBitForm) {
    const std::vector<Role> roles = classify(0);
    // 24 and 0 are in the list to show that the fallback covers any depth tried here other than 16
    // and 32, not just the small ones.
    for (const int depth : {1, 8, 24, 0}) {
        TrayPixels pixels{};
        drawTrayIcon(2, pixels);
        TrayIconImage image = makeTrayIcon(pixels, depth);
        ASSERT_EQ(image.depth, 1);
        // The red ramp has its top red bit set on every row, and every glyph colour has too.
        EXPECT_EQ(image.bits, std::vector<uint8_t>(32, 0xFF)) << "depth " << depth;

        drawTrayIcon(0, pixels);
        image = makeTrayIcon(pixels, depth);
        // 16 rows of 16 bits make 32 bytes.
        ASSERT_EQ(image.bits.size(), 32u);
        for (int k = 0; k < 256; ++k) {
            const int row = k / 16;
            const int column = k % 16;
            // Two bytes per row, leftmost pixel in the highest bit: row 1, column 9 is byte 3 with
            // mask 0x40. A bit is set when red is 128 or more, so in state 0 the ramp (32 to 47)
            // and the edge (88) stay clear.
            const bool set = (image.bits[static_cast<size_t>(row * 2 + column / 8)] & (0x80 >> (column % 8))) != 0;
            // Only the light-blue strokes (red 144) reach the top bit in state 0.
            EXPECT_EQ(set, roles[static_cast<size_t>(k)] == Role::Stroke) << "pixel " << row << "," << column;
        }
    }
    TrayPixels pixels{};
    drawTrayIcon(1, pixels);
    // A depth of 32 passes the drawn bytes through unchanged.
    EXPECT_EQ(makeTrayIcon(pixels, 32).bits, std::vector<uint8_t>(pixels.begin(), pixels.end()));
}

TEST(TrayIconState, FollowsTheSwitchAndTheReceiverStatus) {
    struct Case {
        bool on;
        int32_t streamStatus;
        int32_t audio;
        int expected;
    };
    // Switched off gives 0 whatever the status says. Switched on gives 1 for the single pair (1,
    // 1), and the other pairs give 2, also when just one of the values is off.
    const Case cases[] = {
        {false, 1, 1, 0}, {false, 2, 2, 0}, {true, 1, 1, 1}, {true, 0, 0, 2},
        {true, 1, 0, 2},  {true, 1, 2, 2},  {true, 2, 1, 2}, {true, 0, 1, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trayStateFrom(c.on, c.streamStatus, c.audio), c.expected)
            << c.on << " " << c.streamStatus << " " << c.audio;
    }
}

TEST(TrayIconState, DecoderSwitchCountsOnlyWhileEnabled) {
    ApplicationRoot root;
    auto model = std::make_unique<ParameterModel>();
    root.model = model.get();
    EXPECT_FALSE(decoderSwitchedOn(nullptr));
    // A null model and a model that does not hold the switch yet both read as switched off.
    EXPECT_FALSE(decoderSwitchedOn(model.get()));

    auto* decoderSwitch = new PBool(&root, model->clientText, PARAM_Qelv_Decoder_Enabled, true, PBool::BOOL_SWITCH,
                                    nullptr, nullptr, nullptr, nullptr);
    model->addParam(PARAM_Qelv_Decoder_Enabled, decoderSwitch, 0);
    EXPECT_TRUE(decoderSwitchedOn(model.get()));
    // The value is still true here; being disabled is enough to count as off. Below, the switch is
    // enabled again and its value is false, so each condition is tested alone.
    decoderSwitch->enabled = false;
    EXPECT_FALSE(decoderSwitchedOn(model.get()));
    decoderSwitch->enabled = true;
    decoderSwitch->setValue(false);
    EXPECT_FALSE(decoderSwitchedOn(model.get()));
}

class TrayIconTest : public ::testing::Test {
protected:
    // Three separate stores, so a polling thread may see a mixture of old and new values for a
    // moment. Tests with a running thread must wait for the final state and not expect an exact
    // number of redraws.
    void setStatus(int32_t streamStatus, int32_t audio, CardState card = CardState::Playing) {
        config->arrivalStats.streamState.store(streamStatus);
        config->arrivalStats.arrivalRecorded.store(audio);
        config->fmCardState.store(card);
    }

    std::unique_ptr<SonmarixInstanceConfig> config = std::make_unique<SonmarixInstanceConfig>();
    // Atomic because the icon's polling thread reads it through the callback while the test writes
    // it.
    std::atomic<bool> decoderOn{false};
};

TEST_F(TrayIconTest, RedrawsOnlyWhenTheStateChanges) {
    TrayIcon tray(*config, [this] { return decoderOn.load(); });
    ASSERT_TRUE(tray.add());
    EXPECT_TRUE(tray.isShown());
    EXPECT_EQ(tray.tipText(), std::string("Qelv ") + sonmarix::kVersionText);
    TrayPixels off{};
    drawTrayIcon(0, off);
    EXPECT_EQ(tray.currentIcon().bits, std::vector<uint8_t>(off.begin(), off.end()));

    // Switched off at start: no redraw until the decoder is switched on.
    setStatus(1, 1);
    EXPECT_FALSE(tray.refresh());
    EXPECT_EQ(tray.modifyCount(), 0);

    decoderOn = true;
    EXPECT_TRUE(tray.refresh());
    EXPECT_FALSE(tray.refresh());
    EXPECT_EQ(tray.drawnState(), 1);
    // The playout still says it plays the stream, but the card is gone or closed.
    for (CardState card : {CardState::Lost, CardState::Closed}) {
        setStatus(1, 1, card);
        EXPECT_TRUE(tray.refresh());
        EXPECT_EQ(tray.drawnState(), 2);
        setStatus(1, 1);
        EXPECT_TRUE(tray.refresh());
        EXPECT_EQ(tray.drawnState(), 1);
    }
    setStatus(2, 1);
    EXPECT_TRUE(tray.refresh());
    EXPECT_EQ(tray.drawnState(), 2);
    // One redraw for switching on, two for each of the two card states (lost or closed, then
    // playing again) and one for the last status: 1 + 4 + 1 = 6. Refreshes that found the same
    // state are not counted.
    EXPECT_EQ(tray.modifyCount(), 6);
    TrayPixels red{};
    drawTrayIcon(2, red);
    EXPECT_EQ(tray.currentIcon().bits, std::vector<uint8_t>(red.begin(), red.end()));

    tray.remove();
    EXPECT_FALSE(tray.isShown());
}

TEST_F(TrayIconTest, NoIconWithoutADisplayDepth) {
    TrayIcon tray(*config, [this] { return decoderOn.load(); });
    // Has to come before add(), which then finds no depth to make an icon for and fails.
    tray.setDisplayDepth(0);
    EXPECT_FALSE(tray.add());
    EXPECT_FALSE(tray.isShown());
    decoderOn = true;
    setStatus(1, 1);
    // The state is still followed without an icon: refresh() reports the change and drawnState()
    // moves to 1, but nothing on the display is modified.
    EXPECT_TRUE(tray.refresh());
    EXPECT_EQ(tray.drawnState(), 1);
    EXPECT_EQ(tray.modifyCount(), 0);
    EXPECT_EQ(tray.currentIcon().depth, 0);

    TrayIcon sixteen(*config, [] { return true; });
    sixteen.setDisplayDepth(16);
    ASSERT_TRUE(sixteen.add());
    EXPECT_EQ(sixteen.currentIcon().depth, 16);
}

TEST_F(TrayIconTest, ThreadFollowsTheStatus) {
    TrayIcon tray(*config, [this] { return decoderOn.load(); }, std::chrono::milliseconds(1));
    ASSERT_TRUE(tray.add());
    ASSERT_TRUE(tray.startThread());
    decoderOn = true;
    setStatus(1, 1);
    EXPECT_TRUE(waitUntil([&] { return tray.drawnState() == 1; }));
    setStatus(2, 2);
    EXPECT_TRUE(waitUntil([&] { return tray.drawnState() == 2; }));
    tray.stopThread();
    const int modifies = tray.modifyCount();
    // This would lead to state 1 if anyone still polled. Ten milliseconds are about ten poll
    // intervals, so a thread that was still alive would very likely raise the count.
    setStatus(1, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(tray.modifyCount(), modifies);
}

}  // namespace
