#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "HttpTestClient.h"
#include "http/GuiRoutes.h"
#include "http/HttpServer.h"
#include "params/ApplicationRoot.h"
#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PButton.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/PStructure.h"
#include "params/ParameterModel.h"

namespace {

using httptest::freePort;

constexpr const char* kHead =
    "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nAccess-Control-Allow-Origin: *\r\n\r\n";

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
        server->waitListening(std::chrono::seconds(5));
    }
    // The words of a plain update reply.
    std::vector<int> update(const std::string& target) {
        const std::string reply = httptest::request(port, target);
        EXPECT_EQ(reply.substr(0, std::string(kHead).size()), kHead) << target;
        std::vector<int> words;
        for (size_t i = std::string(kHead).size(); i + 1 < reply.size(); i += 2) {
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

}  // namespace
