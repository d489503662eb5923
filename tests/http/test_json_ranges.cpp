#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>

#include "HttpTestClient.h"
#include "http/HttpServer.h"
#include "params/ApplicationRoot.h"
#include "params/PFloat.h"
#include "params/ParameterModel.h"
#include "support/TimeFactor.h"

namespace {

using httptest::freePort;
using httptest::request;

// A float setting of a narrow range (a GPS delay of +-1 ms) and an output volume, behind a running server.
struct RangeFixture {
    RangeFixture() {
        root.model = model.get();
        model->addParam(30, new PFloat(&root, model->clientText, 30, -0.001f, 0.001f, 1.0f, 0.0f, 7, 1.0f, nullptr,
                                       nullptr, nullptr, nullptr, 1.0f),
                        0);
        model->addParam(31, new PFloatDb(&root, model->clientText, 31, 1.0f, 2, nullptr, nullptr, nullptr, nullptr), 1);
        model->paramCount = 2;
        http::HttpServerOptions o;
        o.port = port = freePort();
        o.loopbackOnly = true;
        o.holder.model = model.get();
        server = std::make_unique<http::HttpServer>(std::move(o));
        server->start();
        server->waitListening(testsupport::widened(std::chrono::seconds(5)));
    }

    ApplicationRoot root;
    std::unique_ptr<ParameterModel> model = std::make_unique<ParameterModel>();
    int port = 0;
    std::unique_ptr<http::HttpServer> server;
};

TEST(JsonRanges, FloatsAreHeldToTheirRangeAndNonFiniteValuesAreRefused) {
    RangeFixture f;
    // In order: each row starts from the value the row before left.
    struct Case {
        int id;
        const char* text;
        const char* value;
    } cases[] = {
        {30, "0.0005", "0.000500"},
        {30, "nan", "0.000500"},
        {30, "inf", "0.000500"},
        {30, "-inf", "0.000500"},
        {30, "0.5", "0.001000"},
        {30, "1e300", "0.001000"},
        {30, "-1e300", "0.001000"},
        {30, "-0.0005", "-0.000500"},
        {30, "1e39", "-0.000500"},
        {30, "3.4028235e38", "0.001000"},
        {30, "1e-300", "0.000000"},
        {31, "1000", "1.000000"},
        {31, "0.5", "0.500000"},
        {31, "NAN", "0.500000"},
        {31, "-5", "0.000000"},
    };
    for (const Case& c : cases) {
        const std::string reply =
            request(f.port, "/json-1/{\"" + std::to_string(c.id) + "\":{\"new_value\":\"" + c.text + "\"}}");
        EXPECT_NE(reply.find(std::string("\"value\": \"") + c.value + "\""), std::string::npos)
            << c.id << " " << c.text << ": " << reply;
    }
    // What is shown and saved is what is held.
    EXPECT_STREQ(f.model->getParam(30)->valueText(0), "0");
}

// A number beyond what a float holds is refused like "inf", whichever way it comes, also by a setting
// that keeps no range (the dropout thresholds); a negative zero is kept as zero, so that neither the page
// nor the settings file shows "-0".
TEST(JsonRanges, FloatsBeyondTheFloatRangeAreRefusedAndNegativeZeroIsZeroOnEveryWayIn) {
    RangeFixture f;
    auto* unheld = new PFloat(&f.root, f.model->clientText, 32, 0.0f, 0.5f, 1.0f, 0.25f, 4, 1.0f, nullptr, nullptr,
                              nullptr, nullptr, 1.0f);
    unheld->rangeHeld = false;
    f.model->addParam(32, unheld, 2);
    f.model->paramCount = 3;
    // The update stream's typed number: the text's characters as decimal numbers.
    auto typed = [](const std::string& text) {
        std::string codes;
        for (const char c : text) {
            codes += "," + std::to_string(static_cast<int>(c));
        }
        return codes;
    };
    const std::string ways[] = {"json", "update"};
    struct Case {
        int id;
        const char* text;
        float expected;
    } cases[] = {
        {32, "1e39", 0.25f},  {32, "-1e39", 0.25f}, {32, "3.5e38", 0.25f}, {32, "1e300", 0.25f},
        {32, "inf", 0.25f},   {32, "-0", 0.0f},     {32, "-0.0", 0.0f},    {32, "0.5", 0.5f},
        {30, "1e39", 0.0005f}, {30, "-1e39", 0.0005f}, {30, "-0", 0.0f},  {30, "-1e-300", 0.0f},
    };
    for (const std::string& way : ways) {
        for (const Case& c : cases) {
            auto* p = static_cast<PFloat*>(f.model->getParam(c.id));
            p->setValue(c.id == 32 ? 0.25f : 0.0005f);
            const std::string target =
                way == "json" ? "/json-1/{\"" + std::to_string(c.id) + "\":{\"new_value\":\"" + c.text + "\"}}"
                              : "/update-1/" + std::to_string(c.id) + ",0,0,0,0,3" + typed(c.text) + "/";
            const std::string reply = request(f.port, target);
            EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0U) << way << " " << c.text;
            EXPECT_EQ(p->value(), c.expected) << way << " " << c.id << " " << c.text;
            EXPECT_FALSE(std::signbit(p->value())) << way << " " << c.id << " " << c.text;
            EXPECT_NE(std::string(p->valueText(0)).front(), '-') << way << " " << c.text << ": " << p->valueText(0);
            EXPECT_EQ(reply.find("inf"), std::string::npos) << way << " " << c.text;
            EXPECT_EQ(reply.find("-0.000"), std::string::npos) << way << " " << c.text;
        }
    }
    // Below zero but too small for the digits shown (the setting keeps no range, so it holds the value):
    // both texts show zero without a sign, and the saved text sets the value it shows.
    const std::string reply = request(f.port, "/json-1/{\"32\":{\"new_value\":\"-0.0000000001\"}}");
    EXPECT_LT(unheld->value(), 0.0f);
    EXPECT_NE(reply.find("\"value\": \"0.000000\""), std::string::npos) << reply;
    EXPECT_STREQ(unheld->valueText(0), "0");
    const std::string saved = unheld->valueText(0);
    unheld->setFromText(0, saved.c_str());
    EXPECT_EQ(unheld->valueText(0), saved);
}

}  // namespace
