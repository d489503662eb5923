#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "HttpTestClient.h"
#include "http/GuiRoutes.h"
#include "http/HttpProtocol.h"
#include "http/HttpServer.h"
#include "http/ResponseWriter.h"
#include "http/UpdateRecords.h"
#include "params/ApplicationRoot.h"
#include "params/IdName.h"
#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PEnum.h"
#include "params/PErrorList.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/PStructure.h"
#include "params/PTilt.h"
#include "params/ParameterModel.h"
#include "platform/TimedMutex.h"
#include "support/TimeFactor.h"

namespace {

using httptest::freePort;

// The remote control's replies are open to every site, a GUI key's to the server's own pages only.
const std::string kRemoteHead = httptest::guarded(
    "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nAccess-Control-Allow-Origin: *\r\n\r\n");
const std::string kGuiHead = httptest::guarded("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");

struct PressRoot : ApplicationRoot {
    void onPress(int /*client*/) { ++presses; }
    std::atomic<int> presses{0};
};

const OptionEntry options[] = {{1, "one", "One"}, {3, "three", "Three"}};

struct UpdateFixture {
    UpdateFixture() {
        root.model = model.get();
        model->addParam(5, new PBool(&root, model->clientText, 5, false, PBool::BOOL_SWITCH, nullptr, nullptr, nullptr,
                                     nullptr),
                        0);
        model->addParam(6, new PBool(&root, model->clientText, 6, true, PBool::BOOL_STATUS, nullptr, nullptr, nullptr,
                                     nullptr),
                        1);
        model->addParam(7, new PString(&root, model->clientText, 7, 64, "abcdefg", nullptr, nullptr, nullptr, nullptr), 2);
        auto* password = new PString(&root, model->clientText, 8, 64, "hunter2", nullptr, nullptr, nullptr, nullptr);
        password->setPassword(true);
        model->addParam(8, password, 3);
        model->addParam(9, new PHr(&root, model->clientText, 9, "Head", false, 1, 0, 0), 4);
        model->addParam(10, new PDec(&root, model->clientText, 10, 42, nullptr, nullptr, nullptr, nullptr), 5);
        model->addParam(11, new PButton(&root, model->clientText, 11,
                                        static_cast<ApplicationRoot::ButtonCallback>(&PressRoot::onPress), nullptr),
                        6);
        model->addParam(12, new PEnum(&root, model->clientText, 12, options, false, 2, 3, 1, nullptr, nullptr, nullptr,
                                      nullptr),
                        7);
        model->addParam(13, new PEnum(&root, model->clientText, 13, nullptr, false, 0, 0, 0, nullptr, nullptr, nullptr,
                                      nullptr),
                        8);
        model->paramCount = 9;
        http::HttpServerOptions o;
        o.port = port = freePort();
        o.loopbackOnly = true;
        o.holder.model = model.get();
        o.holder.commitSettings = [this] { ++commits; };
        o.sessionKeys = [] { return 77; };
        server = std::make_unique<http::HttpServer>(std::move(o));
        server->start();
        server->waitListening(testsupport::widened(std::chrono::seconds(5)));
    }
    // The words of a plain update reply.
    std::vector<int> update(const std::string& target) {
        const std::string reply = httptest::request(port, target);
        const bool remote = target == "/update-1" || target.starts_with("/update-1/");
        const std::string& head = remote ? kRemoteHead : kGuiHead;
        EXPECT_EQ(reply.substr(0, head.size()), head) << target;
        std::vector<int> words;
        for (size_t i = head.size(); i + 1 < reply.size(); i += 2) {
            words.push_back(static_cast<uint8_t>(reply[i]) | (static_cast<uint8_t>(reply[i + 1]) << 8));
        }
        return words;
    }

    PressRoot root;
    std::unique_ptr<ParameterModel> model = std::make_unique<ParameterModel>();
    int port = 0;
    std::atomic<int> commits{0};
    std::unique_ptr<http::HttpServer> server;
};

TEST(UpdateStream, RecordLayoutsByKind) {
    UpdateFixture f;
    struct Case {
        const char* target;
        std::vector<int> words;
    } cases[] = {
        {"/update-1/", {}},
        {"/update-1", {}},
        {"/update-1/5,0,0,0,0", {}},
        {"/update-1/5,0,300,20,0/", {16, 6, 5, 0, 300, 20, 1, 3, 0, 9999}},
        // A status lamp is drawn as a check box and is not editable.
        {"/update-1/6,1,0,0,0/", {11, 6, 6, 1, 0, 0, 1, 1, 1, 9999}},
        // Seven bytes give four words, the last with the zero byte low.
        {"/update-1/7,0,10,20,0/", {14, 9, 7, 0, 10, 20, 1, 3, 0x6162, 0x6364, 0x6566, 0x6700, 9999}},
        {"/update-1/8,0,0,0,0/", {14, 6, 8, 0, 0, 0, 1, 3, 0x2A00, 9999}},
        {"/update-1/9,0,0,0,0/", {25, 3, 9, 0, 1, 1, 9999}},
        // An unknown id between two known ones leaves both records in order.
        {"/update-1/9/12345/9,1/", {25, 3, 9, 0, 1, 1, 9999, 25, 3, 9, 1, 1, 1, 9999}},
        {"/update-1/10,0,0,0,0/", {13, 6, 10, 0, 0, 0, 1, 3, 0x3432, 9999}},
        // "123" typed: three bytes, two words.
        {"/update-1/10,0,0,0,0,0,49,50,51/", {13, 7, 10, 0, 0, 0, 1, 3, 0x3132, 0x3300, 9999}},
        {"/update-1/12,0,0,0,0/", {15, 5, 12, 0, 1, 3, 1, 0, 9999}},
        {"/update-1/12,0,0,0,0,3,0/", {15, 5, 12, 0, 1, 3, 3, 0, 9999}},
        // An empty option list reports -9999.
        {"/update-1/13,0,0,0,0/", {15, 5, 13, 0, 1, 3, 55537, 65535, 9999}},
        // Numbers a short group leaves out read as 0.
        {"/update-1/5,0,300,20,0/5/", {16, 6, 5, 0, 300, 20, 1, 3, 0, 9999, 16, 6, 5, 0, 0, 0, 1, 3, 0, 9999}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f.update(c.target), c.words) << c.target;
    }
    EXPECT_EQ(f.commits.load(), 2) << "only the typed number and the chosen option set values";
}

TEST(UpdateStream, ASessionGetsRecordsOnlyForChangesOrWhenForced) {
    UpdateFixture f;
    ASSERT_NE(httptest::request(f.port, "/objects.js").find("77"), std::string::npos);
    f.update("/update77/5,0,0,0,1/");  // the first look takes the initial change marks
    EXPECT_EQ(f.update("/update77/5,0,0,0,0/"), std::vector<int>{}) << "nothing changed";
    EXPECT_EQ(f.update("/update77/5,0,0,0,1/"), (std::vector<int>{16, 6, 5, 0, 0, 0, 1, 3, 0, 9999}));
    // A value from the browser is applied, recorded and committed, and starts the autosave.
    EXPECT_EQ(f.update("/update77/5,0,0,0,0,7/"), (std::vector<int>{16, 6, 5, 0, 0, 0, 1, 3, 1, 9999}));
    EXPECT_EQ(f.commits.load(), 1);
    EXPECT_TRUE(f.server->hasUnsavedChanges());
    // A text typed in the browser arrives as byte numbers.
    EXPECT_EQ(f.update("/update77/7,0,0,0,0,0,104,105/"), (std::vector<int>{14, 6, 7, 0, 0, 0, 1, 3, 0x6869, 9999}));
}

// A switch whose per-view hook marks it changed for the view while `due` is set.
struct DueSwitch : PBool {
    using PBool::PBool;
    bool refreshForClient(int client, int) override {
        if (due) {
            markValueChanged(client);
        }
        return true;
    }
    bool due = false;
};

TEST(UpdateStream, ThePerViewHookRunsBeforeTheChangeFlagsAreTaken) {
    UpdateFixture f;
    auto* p = new DueSwitch(&f.root, f.model->clientText, 30, false, PBool::BOOL_SWITCH, nullptr, nullptr, nullptr,
                            nullptr);
    f.model->addParam(30, p, 9);
    f.model->paramCount = 10;
    ASSERT_NE(httptest::request(f.port, "/objects.js").find("77"), std::string::npos);
    f.update("/update77/30,0,0,0,1/");
    EXPECT_EQ(f.update("/update77/30,0,0,0,0/"), std::vector<int>{});
    {
        // Parameters are touched under the server's mutex, as the routes touch them.
        std::lock_guard<platform::TimedMutex> lock(f.server->mutex());
        p->due = true;
    }
    EXPECT_EQ(f.update("/update77/30,1,0,0,0/"), (std::vector<int>{16, 6, 30, 1, 0, 0, 1, 3, 0, 9999}));
}

TEST(UpdateStream, ButtonCountersPressOncePerClick) {
    UpdateFixture f;
    const std::vector<int> record{20, 3, 11, 0, 1, 3, 9999};
    // Counters 7, 7, 8, 0: press, resent (no press), press, no press; a record every time.
    const int counters[] = {7, 7, 8, 0};
    const int pressed[] = {1, 1, 2, 2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(f.update("/update-1/11,0,0,0,0," + std::to_string(counters[i]) + "/"), record);
        EXPECT_EQ(f.root.presses.load(), pressed[i]) << "counter " << counters[i];
    }
    // The same counter from the other view slot of the remote control is a new click.
    EXPECT_EQ(f.update("/update-1/11,1,0,0,0,8/"), (std::vector<int>{20, 3, 11, 1, 1, 3, 9999}));
    EXPECT_EQ(f.root.presses.load(), 3);
}

TEST(UpdateStream, HexadecimalTextsReadLikeStrtoulIn32Bits) {
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"FF", 255}, {"ff", 255}, {" 0x1A", 26}, {"0X", 0}, {"", 0}, {"zz", 0}, {"12g4", 0x12},
        {"FFFFFFFF", 0xFFFFFFFFu}, {"100000000", 0xFFFFFFFFu}, {"-1", 0xFFFFFFFFu}, {"-10", 0xFFFFFFF0u}, {"+7", 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(http::parseHex32(c.text), c.value) << c.text;
    }
}

// The parameters of the slider, number-field and list kinds, beside those of UpdateFixture.
struct SliderFixture : UpdateFixture {
    SliderFixture() {
        countLabels.reset("Count|%d");
        auto* count = new PInt(&root, model->clientText, 20, 70000, 70000, 0, nullptr, nullptr, nullptr, &countLabels);
        model->addParam(20, count, 9);
        delayLabels.reset("Delay|%.3f sec");
        model->addParam(21, new PFloat(&root, model->clientText, 21, 0.0f, 1.0f, 1.0f, 0.25f, 3, 1.0f, nullptr, nullptr,
                                       nullptr, &delayLabels, 1.0f),
                        10);
        tiltLabels.reset("Tilt|%.1f us");
        model->addParam(22, new PTilt(&root, model->clientText, 22, 0.0f, nullptr, nullptr, nullptr, &tiltLabels), 11);
        hexLabels.reset("Mask|%d");
        auto* hex = new PInt(&root, model->clientText, 23, 0xFFFFFFFFLL, 16, 0, nullptr, nullptr, nullptr, &hexLabels);
        hex->kind = 9;
        model->addParam(23, hex, 12);
        auto* small = new PInt(&root, model->clientText, 24, 1000, 16, 0, nullptr, nullptr, nullptr, &hexLabels);
        small->kind = 9;
        model->addParam(24, small, 13);
        list = new PListManager(&root, model->clientText, 25, 4, 4, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                &countLabels);
        list->minimum = -100;
        model->addParam(25, list, 14);
        errors = new PArduneKoekError(&root, model->clientText, 26);
        model->addParam(26, errors, 15);
        model->paramCount = 16;
    }
    std::string bitsOf(float f) { return std::to_string(std::bit_cast<uint32_t>(f)); }

    LabelList countLabels, delayLabels, tiltLabels, hexLabels;
    PListManager* list = nullptr;
    PArduneKoekError* errors = nullptr;
};

// The text of `length` bytes packed two to a word from words[at] on.
std::string unpack(const std::vector<int>& words, size_t at, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        const int w = words.at(at + i / 2);
        text += static_cast<char>(i % 2 == 0 ? w >> 8 : w & 0xFF);
    }
    return text;
}

TEST(UpdateSliders, IntegerSliderRecordsAndTheThreeSubCommands) {
    SliderFixture f;
    // 70,000 steps fill both words; value text "0" after the bar, number text "0".
    EXPECT_EQ(f.update("/update-1/20,0,200,30,0/"),
              (std::vector<int>{10, 15, 20, 0, 200, 30, 1, 3, 4464, 1, 0, 0, 0, 0, 1, 0x3000, 1, 0x3000, 9999}));
    struct Case {
        std::string values;
        long long value;
    } cases[] = {
        {"3,52,53", 45},                       // typed text "45"
        {"1," + f.bitsOf(0.5f) + ",0", 35000},  // drag to the middle
        {"2," + f.bitsOf(1.0f) + ",1", 35001},  // one single step
        {"2," + f.bitsOf(-1.0f) + ",2", 34990},  // one fast step of 10 down
        {"3", 34990},                           // an empty text changes nothing
        {"9,1,2", 34990},                       // an unknown sub-command changes nothing
    };
    for (const Case& c : cases) {
        const std::vector<int> w = f.update("/update-1/20,0,0,0,0," + c.values + "/");
        ASSERT_GE(w.size(), 16u) << c.values;
        const long long position = w[10] | (w[11] << 16);
        EXPECT_EQ(position, c.value) << c.values;
        EXPECT_EQ(unpack(w, 15, static_cast<size_t>(w[14])), std::to_string(c.value)) << c.values;
    }
    EXPECT_EQ(f.commits.load(), 6) << "every group with a value counts as a change, applied or not";
}

TEST(UpdateSliders, FloatSliderTextsAndTheTiltThatTakesNoTypedNumber) {
    SliderFixture f;
    std::vector<int> w = f.update("/update-1/21,1,0,0,0/");
    ASSERT_GE(w.size(), 15u);
    EXPECT_EQ(w[0], 10);
    EXPECT_EQ(w[8] | (w[9] << 16), 1000) << "steps";
    EXPECT_EQ(w[10] | (w[11] << 16), 250) << "position";
    ASSERT_EQ(w[14], 9);
    EXPECT_EQ(unpack(w, 15, 9), "0.250 sec");
    EXPECT_EQ(w[15 + 4], 0x6300) << "an odd length leaves the zero byte low";
    const size_t numberAt = 15 + 5;
    EXPECT_EQ(unpack(w, numberAt + 1, static_cast<size_t>(w[numberAt])), "0.250");
    EXPECT_EQ(w[1], 13 + 5 + 3);
    // Typed "0.5" moves the float slider; the tilt drops typed text but takes a drag.
    w = f.update("/update-1/21,0,0,0,0,3,48,46,53/");
    EXPECT_EQ(w[10] | (w[11] << 16), 500);
    const std::vector<int> tilt = f.update("/update-1/22,0,0,0,0/");
    EXPECT_EQ(f.update("/update-1/22,0,0,0,0,3,53/"), tilt);
    w = f.update("/update-1/22,0,0,0,0,1," + f.bitsOf(1.0f) + ",3/");
    EXPECT_GT(w[10] | (w[11] << 16), 9900) << "dragged to the end of 10,000 steps";
}

TEST(UpdateSliders, HexFieldsReadTextAndStayInTheirRange) {
    SliderFixture f;
    struct Case {
        const char* target;
        std::vector<int> words;
    } cases[] = {
        {"/update-1/23,0,0,0,0/", {12, 6, 23, 0, 0, 0, 1, 3, 0x3000, 9999}},
        {"/update-1/23,0,0,0,0,0,49,102/", {12, 6, 23, 0, 0, 0, 1, 3, 0x3146, 9999}},  // "1f"
        {"/update-1/23,0,0,0,0,0,70,70/", {12, 6, 23, 0, 0, 0, 1, 3, 0x4646, 9999}},   // "FF"
        {"/update-1/23,0,0,0,0,0/", {12, 6, 23, 0, 0, 0, 1, 3, 0x3000, 9999}},         // "" sets 0
        // Nine digits saturate at 32 bits.
        {"/update-1/23,0,0,0,0,0,49,50,51,52,53,54,55,56,57/",
         {12, 9, 23, 0, 0, 0, 1, 3, 0x4646, 0x4646, 0x4646, 0x4646, 9999}},
        // A field of 0 to 1,000 holds "FFFF" to 1,000 (3E8).
        {"/update-1/24,0,0,0,0,0,70,70,70,70/", {12, 7, 24, 0, 0, 0, 1, 3, 0x3345, 0x3800, 9999}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f.update(c.target), c.words) << c.target;
    }
    // All 64 bits set: 16 digits in 8 words.
    static_cast<PInt*>(f.model->getParam(23))->setValue(-1);
    const std::vector<int> w = f.update("/update-1/23,0,0,0,0/");
    EXPECT_EQ(w[1], 13);
    EXPECT_EQ(unpack(w, 8, 16), "FFFFFFFFFFFFFFFF");
}

TEST(UpdateLists, ListManagerRecordsAndActions) {
    SliderFixture f;
    f.list->setValue(-12);
    EXPECT_EQ(f.update("/update-1/25,0,5,6,0/"), (std::vector<int>{29, 7, 25, 0, 5, 6, 1, 3, 0x2D31, 0x3200, 9999}));
    // Item 65,536 (halves 0 and 1) and -1 (65535, 65535) lie outside the list: refused, the record follows;
    // actions are no settings change.
    f.list->setValue(2);
    for (const char* values : {"2,0,1", "2,65535,65535", "3,0,0"}) {
        EXPECT_EQ(f.update(std::string("/update-1/25,0,0,0,0,") + values + "/"),
                  (std::vector<int>{29, 6, 25, 0, 0, 0, 1, 3, 0x3200, 9999}))
            << values;
    }
    EXPECT_EQ(f.commits.load(), 0);
}

TEST(UpdateLists, ErrorListRecordsAndDismissals) {
    SliderFixture f;
    // All counts 0: 64 pairs (id, 0).
    std::vector<int> w = f.update("/update-1/26,0,0,0,0/");
    ASSERT_EQ(w.size(), 4u + 4 + 128 + 1);
    EXPECT_EQ(w[0], 23);
    EXPECT_EQ(w[1], 133);
    EXPECT_EQ(w[8 + 2 * 63], 63);
    // A five-character text goes with L = 6, its terminator as the sixth byte.
    f.errors->addMessage("hello", 9);
    w = f.update("/update-1/26,0,0,0,0/");
    EXPECT_EQ(w[1], 137);
    EXPECT_EQ(std::vector<int>(w.begin() + 8, w.begin() + 14), (std::vector<int>{0, 1, 6, 0x6865, 0x6C6C, 0x6F00}));
    // A session sees the dismissal in its next reply, not in the reply to the dismissal itself.
    ASSERT_NE(httptest::request(f.port, "/objects.js").find("77"), std::string::npos);
    f.update("/update77/26,0,0,0,1/");
    EXPECT_EQ(f.update("/update77/26,0,0,0,0,3,-1/"), std::vector<int>{});
    w = f.update("/update77/26,0,0,0,0/");
    ASSERT_GE(w.size(), 10u);
    EXPECT_EQ(std::vector<int>(w.begin() + 8, w.begin() + 10), (std::vector<int>{0, 0}));
    EXPECT_EQ(f.commits.load(), 0) << "dismissing is no settings change";
}

TEST(UpdateStream, EveryRequestCopiesTheFeedbackAndProcessesTheGuiChangesFirst) {
    ApplicationRoot root;
    auto model = std::make_unique<ParameterModel>();
    root.model = model.get();
    model->addParam(PARAM_Qelv_FEEDBACK_STREAM_STATUS,
                    new PInt(&root, model->clientText, PARAM_Qelv_FEEDBACK_STREAM_STATUS, 2, 2, 0, nullptr, nullptr,
                             nullptr, nullptr),
                    0);
    model->addParam(PARAM_Qelv_FEEDBACK_AUDIO_PLAYING_NOW,
                    new PInt(&root, model->clientText, PARAM_Qelv_FEEDBACK_AUDIO_PLAYING_NOW, 2, 2, 0, nullptr, nullptr,
                             nullptr, nullptr),
                    1);
    model->addParam(5, new PBool(&root, model->clientText, 5, false, PBool::BOOL_SWITCH, nullptr, nullptr, nullptr,
                                 nullptr),
                    2);
    model->paramCount = 3;
    std::mutex mutex;
    std::vector<std::string> calls;
    auto note = [&](const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    };
    std::atomic<int32_t> streamStatus{2};
    http::HttpServerOptions o;
    const int port = o.port = freePort();
    o.loopbackOnly = true;
    o.holder.model = model.get();
    o.holder.processGuiChanges = [&](int slot) { note("process " + std::to_string(slot)); };
    o.holder.commitSettings = [&] { note("commit"); };
    o.holder.refreshGuiState = [&] { note("refresh"); };
    o.holder.feedbackStatus = [&] { return std::pair<int32_t, int32_t>(streamStatus.load(), -1); };
    http::HttpServer server(std::move(o));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitListening(testsupport::widened(std::chrono::seconds(5))));
    auto* stream = static_cast<PInt*>(model->getParam(PARAM_Qelv_FEEDBACK_STREAM_STATUS));
    auto* playing = static_cast<PInt*>(model->getParam(PARAM_Qelv_FEEDBACK_AUDIO_PLAYING_NOW));

    // The calls so far, taken under the lock the server's worker notes them with.
    auto take = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    };
    // The feedback parameters, read under the server's mutex like every route reads them.
    auto feedback = [&] {
        std::lock_guard<platform::TimedMutex> lock(server.mutex());
        return std::pair<long long, long long>(stream->value(), playing->value());
    };

    httptest::request(port, "/update-1/");
    EXPECT_EQ(take(), (std::vector<std::string>{"process 29", "refresh"}));
    EXPECT_EQ(feedback(), (std::pair<long long, long long>(2, -1))) << "sign-extended";
    // The process step runs before the group changes the switch; the commit follows the groups.
    httptest::request(port, "/json-1/{\"5\":{\"new_value\":\"1\"}}");
    EXPECT_EQ(take(), (std::vector<std::string>{"process 29", "commit", "refresh"}));
    // A session that is no longer known gets its refusal, but the feedback is still copied.
    streamStatus = 1;
    const std::string refused = httptest::request(port, "/update999/5,0,0,0,1/");
    EXPECT_NE(refused.find("409 SESSION ERROR"), std::string::npos);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(feedback().first, 1);
    server.stop();
}

// The bytes a writer on one end of a socket pair sends, read from the other end.
struct FrameCapture {
    FrameCapture() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~FrameCapture() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    std::string take(size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::read(fds[1], out.data() + got, n - got);
            if (r <= 0) {
                break;
            }
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }
    int fds[2] = {-1, -1};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(http::kSendBufferSize);
    std::atomic<bool> stop{false};
};

TEST(StatusReplies, WebSocketFramesCarryTheCodeAndAnEvenBody) {
    const std::string session =
        "Session is no longer active. If you are trying to remotely control Ardune Sonmarix Decoder, use (fake) "
        "session ID -1, so /update-1/...";
    ASSERT_EQ(session.size(), 134u);
    struct Case {
        int code;
        std::string body;
        std::string head;
        size_t total;
    } cases[] = {
        {409, session, std::string("\x82\x7E\x00\x88\x01\x99", 6), 140},
        {404, "Page not found", std::string("\x82\x10\x01\x94", 4), 18},
        {404, "Page not found!", std::string("\x82\x12\x01\x94", 4), 20},  // odd: the NUL pads it
        {404, "", std::string("\x82\x02\x01\x94", 4), 4},
    };
    for (const Case& c : cases) {
        FrameCapture cap;
        http::ResponseWriter out(cap.fds[0], cap.buffer, cap.stop, std::chrono::milliseconds(1000));
        out.setWebSocket(true);
        out.sendStatusPage(c.code, "REASON", c.body, http::Readers::anySite);
        const std::string frame = cap.take(c.total);
        ASSERT_EQ(frame.size(), c.total) << c.body;
        EXPECT_EQ(frame.substr(0, c.head.size()), c.head) << c.body;
        EXPECT_EQ(frame.substr(c.head.size(), c.body.size()), c.body);
        EXPECT_EQ(frame.find("REASON"), std::string::npos);
    }
    // Inside a message that a stream chunk left open the reply finishes it: no status word.
    FrameCapture cap;
    http::ResponseWriter out(cap.fds[0], cap.buffer, cap.stop, std::chrono::milliseconds(1000));
    out.setWebSocket(true);
    out.sendStreamChunk(2, false, 0);
    EXPECT_EQ(cap.take(6), std::string("\x02\x04\x00\x00\x00\x00", 6));
    out.sendStatusPage(404, "NOT FOUND", "Page not found", http::Readers::anySite);
    EXPECT_EQ(cap.take(16), std::string("\x80\x0E", 2) + "Page not found");
}

TEST(UpdateStream, AnUnknownWidgetIdIsNotedAsTheLastError) {
    UpdateFixture f;
    const int before = http::GuiDiagnostics::instance().unknownWidgetCount();
    EXPECT_EQ(f.update("/update-1/12345,0,0,0,1/"), std::vector<int>{});
    EXPECT_EQ(http::GuiDiagnostics::instance().text(), "HttpServer: Got unknown widget ID: 12345");
    EXPECT_EQ(http::GuiDiagnostics::instance().state(), 2);
    EXPECT_EQ(http::GuiDiagnostics::instance().unknownWidgetCount(), before + 1);
}

// A request full of characters the group syntax does not know costs one line on standard error, which
// shows its text from the first of them as plain characters.
TEST(UpdateStream, BadCharactersOfARequestGiveOneLine) {
    UpdateFixture f;
    std::string junk;
    const char cycle[] = {'x', ':', '!', '\x1b', '\x7f', '~'};
    for (int i = 0; i < 30000; ++i) {
        junk += cycle[i % 6];
    }
    http::GuiDiagnostics::instance().forgetBadCharacterLines();
    testing::internal::CaptureStderr();
    const std::vector<int> words = f.update("/update-1/5,0,0,0,1/" + junk);
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(words.empty()) << "the good group before the junk is still answered";
    size_t lines = 0;
    for (size_t at = written.find("Bad character"); at != std::string::npos; at = written.find("Bad character", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1U);
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
    EXPECT_LT(written.size(), 200U);
    EXPECT_NE(written.find("Bad character in string - x:!??~x:!??~"), std::string::npos) << written;
}

// Any page can send such requests (an image load of "/update-1/?y"), and standard error goes to the journal:
// the first line passes, those of the next 10 s are held back, and the first line after them says how many
// were. Each row: seconds after the first request, whether its line is written, the count it gives.
TEST(UpdateStream, BadCharacterLinesAreBoundedAsTheLogBoundsRepeats) {
    http::GuiDiagnostics& d = http::GuiDiagnostics::instance();
    d.forgetBadCharacterLines();
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const struct {
        double seconds;
        bool written;
        uint32_t heldBack;
    } rows[] = {
        {0, true, 0},   {0.001, false, 0}, {5, false, 0},  {9.999, false, 0}, {10, true, 3},
        {10.5, false, 0}, {25, true, 1},   {40, true, 0},  {40.1, false, 0},   {3600, true, 1},
    };
    for (const auto& r : rows) {
        uint32_t held = 99;
        const auto at = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(r.seconds));
        EXPECT_EQ(d.takeBadCharacterLine(at, &held), r.written) << r.seconds;
        if (r.written) {
            EXPECT_EQ(held, r.heldBack) << r.seconds;
        }
    }
    d.forgetBadCharacterLines();
}

}  // namespace
