#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "HttpTestClient.h"
#include "http/HttpServer.h"
#include "params/ApplicationRoot.h"
#include "params/PFloat.h"
#include "params/ParameterModel.h"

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
        server->waitListening(std::chrono::seconds(5));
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
        {30, "-1e300", "-0.001000"},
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

}  // namespace
