#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "HttpTestClient.h"
#include "http/HttpServer.h"
#include "params/ApplicationRoot.h"
#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PString.h"
#include "params/PStructure.h"
#include "params/ParameterModel.h"

namespace {

using httptest::freePort;
using httptest::request;

constexpr const char* kHead = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n\r\n";

struct JsonFixture {
    JsonFixture() {
        root.model = model.get();
        model->addParam(5, new PBool(&root, model->clientText, 5, false, PBool::BOOL_CHECK, nullptr, nullptr, nullptr,
                                     nullptr),
                        0);
        auto* password = new PString(&root, model->clientText, 6, 64, "hunter2", nullptr, nullptr, nullptr, nullptr);
        password->setPassword(true);
        model->addParam(6, password, 1);
        model->addParam(7, new PString(&root, model->clientText, 7, 64, "say \"hi\"\n", nullptr, nullptr, nullptr,
                                       nullptr),
                        2);
        model->addParam(8, new PHr(&root, model->clientText, 8, "Head", false, 1, 0, 0), 3);
        model->paramCount = 4;
        http::HttpServerOptions o;
        o.port = port = freePort();
        o.loopbackOnly = true;
        o.holder.model = model.get();
        o.holder.commitSettings = [this] { ++commits; };
        server = std::make_unique<http::HttpServer>(std::move(o));
        server->start();
        server->waitListening(std::chrono::seconds(5));
    }
    std::string json(const std::string& object) { return request(port, "/json-1/" + object); }

    ApplicationRoot root;
    std::unique_ptr<ParameterModel> model = std::make_unique<ParameterModel>();
    int port = 0;
    std::atomic<int> commits{0};
    std::unique_ptr<http::HttpServer> server;
};

TEST(JsonInterface, RepliesAndErrors) {
    JsonFixture f;
    const std::string bool5 = "\"5\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"0\", \"text\": \"\" }";
    struct Case {
        const char* request;
        std::string body;
    } cases[] = {
        {"", "{  }\n"},
        {"{\"5\":{}}", "{ " + bool5 + " }\n"},
        {"%7B%225%22:%7B%22forced%22:%221%22%7D%7D", "{ " + bool5 + " }\n"},
        {"{\"5\":\"1\"}", "{  }\n"},
        {"\"5\":{}", "{  }\n"},
        {"{\"9\"%20\"5\":{}}", "{ " + bool5 + " }\n"},
        {"{\"5\":{}}{\"5\":{}}", "{ " + bool5 + ", " + bool5 + " }\n"},
        {"{\"20000\":{}}", "{ \"20000\": \"ERROR_UNKNOWN_ID\" }\n"},
        {"{\"x\":{}}", "{ \"0\": \"ERROR_UNKNOWN_ID\" }\n"},
        {"{\"8\":{}}", "{ \"8\": \"ERROR_UNSUPPORTED_PARAMETER_TYPE\" }\n"},
        {"{{}}", "{ \"ERROR_NO_ID_SENT\", \"ERROR_NOT_ALL_BRACKETS_MATCHED\" }\n"},
        {"}", "{ \"ERROR_TOO_MANY_CLOSING_BRACKETS\" }\n"},
        {"{{{{{{{{", "{ \"ERROR_TOO_MANY_OPENING_BRACKETS\", \"ERROR_NOT_ALL_BRACKETS_MATCHED\" }\n"},
        {"{{{{{{{}}}}}}}", "{ \"ERROR_NO_ID_SENT\", \"ERROR_NOT_ALL_BRACKETS_MATCHED\" }\n"},
        {"{\"5\",", "{ \"ERROR_COMMA_FOUND_BEFORE_VALUE_FOR_KEY\", \"ERROR_NOT_ALL_BRACKETS_MATCHED\" }\n"},
        {"{\"5\"::", "{ \"ERROR_SEMICOLON_FOUND_WITHOUT_KEY\", \"ERROR_NOT_ALL_BRACKETS_MATCHED\" }\n"},
        {"{\"5", "{ \"ERROR_REACHED_END_WITHOUT_CLOSING_QUITE\", \"ERROR_NOT_ALL_BRACKETS_MATCHED\" }\n"},
        {"{\"5\":{\"Forced\":\"1\"}}",
         "{ \"UNKNOWN_KEY_RECEIVED\": \"Forced\", " + bool5 + ", \"ERROR_NOT_ALL_BRACKETS_MATCHED\" }\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f.json(c.request), kHead + c.body) << c.request;
    }
    EXPECT_EQ(f.commits.load(), 0) << "nothing was set";
}

TEST(JsonInterface, NewValuesAreAppliedCommittedAndStartTheAutosave) {
    JsonFixture f;
    EXPECT_EQ(f.json("{\"5\":{\"new_value\":1}}"),
              std::string(kHead) + "{ \"5\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"0\", \"text\": \"\" } }\n")
        << "an unquoted value is no value";
    EXPECT_FALSE(f.server->hasUnsavedChanges());
    EXPECT_EQ(f.json("{\"5\":{\"new_value\":\"0\",\"new_value\":\"1\"}}"),
              std::string(kHead) + "{ \"5\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"1\", \"text\": \"\" } }\n");
    EXPECT_EQ(f.commits.load(), 1);
    EXPECT_TRUE(f.server->hasUnsavedChanges());
}

TEST(JsonInterface, SecretsStayHiddenAndTextsAreEscaped) {
    JsonFixture f;
    EXPECT_EQ(f.json("{\"6\":{},\"7\":{}}"),
              std::string(kHead) + "{ \"6\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"\", \"text\": \"\" }, " +
                  "\"7\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"say \\\"hi\\\"\\n\", \"text\": \"\" } }\n");
    // A key that carries a quote of its own cannot break out of the reply.
    const std::string reply = f.json("{\"7\":{\"a%5C\":\"1\"}}");
    EXPECT_NE(reply.find("\"UNKNOWN_KEY_RECEIVED\": \"a\\\\\""), std::string::npos) << reply;
}

}  // namespace
