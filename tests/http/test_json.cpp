/*
 * Sends objects to a running server below "/json-1/" and compares the replies, covering how ids
 * and keys are parsed, how new values are applied and how different kinds of parameter are written
 * out. Two fixtures build a small parameter model by hand, pass it to the server through the
 * options' holder and count the calls of commitSettings, so a test can tell a changed setting from
 * a mere query. The second fixture also lets a test alter error messages, arrival statistics and
 * the wave peak directly, and then look for them in the reply.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "HttpTestClient.h"
#include "http/HttpServer.h"
#include "params/ApplicationRoot.h"
#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PDisplay.h"
#include "params/PErrorList.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/PStructure.h"
#include "params/ParameterModel.h"
#include "support/TimeFactor.h"

namespace {

using httptest::freePort;
using httptest::request;

// Replies that report errors carry this same 200 head, so a client has to read the body to learn
// that something failed.
const std::string kJsonHead =
    httptest::guarded("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n\r\n");

struct JsonFixture {
    JsonFixture() {
        // The model already exists here, because default member initializers run before the
        // constructor body. Ids 5 to 8 are the keys used in requests. The last argument of
        // addParam counts up from 0, and paramCount below is set to the number of parameters
        // added.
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
        // Stands for a kind of parameter that has no JSON form: asking for id 8 gives
        // ERROR_UNSUPPORTED_PARAMETER_TYPE, whereas the absent id 20000 gives ERROR_UNKNOWN_ID.
        model->addParam(8, new PHr(&root, model->clientText, 8, "Head", false, 1, 0, 0), 3);
        model->paramCount = 4;
        http::HttpServerOptions o;
        o.port = port = freePort();
        o.loopbackOnly = true;
        o.holder.model = model.get();
        // The callback keeps a pointer to the fixture, so the fixture must not be moved or copied
        // while the server exists. The counter is atomic because the call may come from a thread
        // of the server.
        o.holder.commitSettings = [this] { ++commits; };
        server = std::make_unique<http::HttpServer>(std::move(o));
        server->start();
        server->waitListening(testsupport::widened(std::chrono::seconds(5)));
    }
    std::string json(const std::string& object) { return request(port, "/json-1/" + object); }

    ApplicationRoot root;
    std::unique_ptr<ParameterModel> model = std::make_unique<ParameterModel>();
    int port = 0;
    std::atomic<int> commits{0};
    // Declared last and therefore destroyed first, while the model and the counter that its
    // options refer to still exist. Keep new members that the server uses above it.
    std::unique_ptr<http::HttpServer> server;
};

TEST(JsonInterface, RepliesAndErrors) {
    JsonFixture f;
    const std::string bool5 = "\"5\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"0\", \"text\": \"\" }";
    // An id is answered when an object follows it inside an outer object, so "5" with a plain
    // string, or without the outer bracket, yields an empty reply. Of two keys in a row the later
    // counts: "9" then "5" answers 5. Repeated ids are answered each time, and "x" is read as id
    // 0. Errors are listed in the order in which they are met, with the bracket check at the end.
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
        EXPECT_EQ(f.json(c.request), kJsonHead + c.body) << c.request;
    }
    EXPECT_EQ(f.commits.load(), 0) << "nothing was set";
}

TEST(JsonInterface, NewValuesAreAppliedCommittedAndStartTheAutosave) {
    JsonFixture f;
    EXPECT_EQ(f.json("{\"5\":{\"new_value\":1}}"),
              std::string(kJsonHead) + "{ \"5\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"0\", \"text\": \"\" } }\n")
        << "an unquoted value is no value";
    EXPECT_FALSE(f.server->hasUnsavedChanges());
    // The key occurs twice, first with "0" and then with "1". The later value stands, and the
    // request as a whole leads to one commit.
    EXPECT_EQ(f.json("{\"5\":{\"new_value\":\"0\",\"new_value\":\"1\"}}"),
              std::string(kJsonHead) + "{ \"5\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"1\", \"text\": \"\" } }\n");
    EXPECT_EQ(f.commits.load(), 1);
    EXPECT_TRUE(f.server->hasUnsavedChanges());
}

TEST(JsonInterface, SecretsStayHiddenAndTextsAreEscaped) {
    JsonFixture f;
    // Parameter 6 is marked as a password, so its value comes back empty although the model holds
    // one. The quotes and the line feed in parameter 7 come back escaped.
    EXPECT_EQ(f.json("{\"6\":{},\"7\":{}}"),
              std::string(kJsonHead) + "{ \"6\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"\", \"text\": \"\" }, " +
                  "\"7\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"say \\\"hi\\\"\\n\", \"text\": \"\" } }\n");
    // A key that carries a quote of its own cannot break out of the reply.
    const std::string reply = f.json("{\"7\":{\"a%5C\":\"1\"}}");
    // %5C decodes to a backslash, which the reply has to double. A single one would escape the
    // quote that closes the key.
    EXPECT_NE(reply.find("\"UNKNOWN_KEY_RECEIVED\": \"a\\\\\""), std::string::npos) << reply;
}

// Displays and the value kinds beside those of JsonFixture.
struct DisplayJsonFixture {
    DisplayJsonFixture() {
        root.model = model.get();
        // The pointer is kept so that a test can add messages behind the server's back.
        errors = new PArduneKoekError(&root, model->clientText, 20);
        model->addParam(20, errors, 0);
        model->addParam(21, new PQelvReceiver(&root, model->clientText, 21, &arrivals), 1);
        model->addParam(22, new PWave(&root, model->clientText, 22, nullptr, nullptr, false, 0.025f, true, nullptr,
                                      nullptr, nullptr),
                        2);
        model->addParam(23, new PFloat(&root, model->clientText, 23, 0.0f, 1.0f, 1.0f, 0.5f, 3, 1.0f, nullptr, nullptr,
                                       nullptr, nullptr, 1.0f),
                        3);
        model->addParam(24, new PInt(&root, model->clientText, 24, 1000, 1000, 7, nullptr, nullptr, nullptr, nullptr), 4);
        model->paramCount = 5;
        http::HttpServerOptions o;
        o.port = port = freePort();
        o.loopbackOnly = true;
        o.holder.model = model.get();
        o.holder.commitSettings = [this] { ++commits; };
        // Returns the same peak for whichever parameter asks. It is atomic because the test writes
        // it while the server may read it from another thread.
        o.holder.wavePeak = [this](Param&) { return peak.load(); };
        server = std::make_unique<http::HttpServer>(std::move(o));
        server->start();
        server->waitListening(testsupport::widened(std::chrono::seconds(5)));
    }
    std::string json(const std::string& object) {
        const std::string reply = request(port, "/json-1/" + object);
        EXPECT_EQ(reply.substr(0, std::string(kJsonHead).size()), kJsonHead);
        // The head is checked above and cut off here, so tests compare bodies alone. The min keeps
        // substr from throwing when a reply is shorter than the head; the result is then empty.
        return reply.substr(std::min(reply.size(), std::string(kJsonHead).size()));
    }

    ApplicationRoot root;
    std::unique_ptr<ParameterModel> model = std::make_unique<ParameterModel>();
    ArrivalStatistics arrivals;
    PArduneKoekError* errors = nullptr;
    std::atomic<float> peak{0.0f};
    int port = 0;
    std::atomic<int> commits{0};
    std::unique_ptr<http::HttpServer> server;
};

TEST(JsonInterface, ErrorListListsCountedMessagesAndDismisses) {
    DisplayJsonFixture f;
    EXPECT_EQ(f.json("{\"20\":{}}"), "{ \"20\": {  } }\n");
    // Adding the same text twice yields one entry with count 2 rather than two entries.
    f.errors->addMessage("a\nb", 3);
    f.errors->addMessage("a\nb", 3);
    // The carriage return comes out as \n in the reply, and the quote is escaped.
    f.errors->addMessage("c\"\r", 4);
    EXPECT_EQ(f.json("{\"20\":{}}"),
              "{ \"20\": { \"0\": { \"count\": 2, \"text\": \"a\\nb\" }, \"1\": { \"count\": 1, \"text\": \"c\\\"\\n\" } } }\n");
    // A dismissal shows in the same reply; it is no settings change.
    EXPECT_EQ(f.json("{\"20\":{\"new_value\":\"0\"}}"),
              "{ \"20\": { \"1\": { \"count\": 1, \"text\": \"c\\\"\\n\" } } }\n");
    // -1 is not an index but clears the list.
    EXPECT_EQ(f.json("{\"20\":{\"new_value\":\"-1\"}}"), "{ \"20\": {  } }\n");
    EXPECT_EQ(f.commits.load(), 0);
}

TEST(JsonInterface, ReceiverCountsAndWaveLevel) {
    DisplayJsonFixture f;
    // Each mark raises one counter: has0 the keyframes, has1 the packets received, has2 the
    // recovered ones and flag the played silence. total_count is 1024 although just five slots are
    // marked, and slot 1023 shows that the count reaches the last of them.
    f.arrivals.slots[0].has0 = true;
    f.arrivals.slots[1].has1 = true;
    f.arrivals.slots[2].has1 = true;
    f.arrivals.slots[3].has2 = true;
    f.arrivals.slots[1023].flag = true;
    EXPECT_EQ(f.json("{\"21\":{}}"),
              "{ \"21\": { \"enabled\": \"1\", \"active\": \"1\", \"total_count\": \"1024\", \"keyframes_received\": "
              "\"1\", \"packets_received\": \"2\", \"packets_recovered\": \"1\", \"played_silence\": \"1\" } }\n");
    // The level is the peak divided by 32768, and the decibels are 20 times its base-10 logarithm:
    // 40000 / 32768 = 1.220703, or 1.732201 dB. Levels above 1 are not cut off, and a peak of 0
    // gives -120 instead of minus infinity.
    struct Case {
        float peak;
        const char* value;
        const char* db;
    } cases[] = {
        {0.0f, "0.000000", "-120.000000"},
        {40000.0f, "1.220703", "1.732201"},
        {32768.0f, "1.000000", "0.000000"},
    };
    for (const Case& c : cases) {
        f.peak = c.peak;
        EXPECT_EQ(f.json("{\"22\":{\"new_value\":\"5\"}}"),
                  std::string("{ \"22\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"") + c.value +
                      "\", \"value_db\": \"" + c.db + "\" } }\n")
            << c.peak;
    }
    EXPECT_EQ(f.commits.load(), 0) << "a wave takes no value";
}

TEST(JsonInterface, NumbersAreReadLikeTheCLibraryReadsThem) {
    DisplayJsonFixture f;
    // The cases share one fixture, so each starts from the value the previous one left. "abc"
    // therefore really sets 0, replacing 0.25, and is not rejected. "12abc" is read up to the
    // first character that does not fit.
    struct Case {
        int id;
        const char* text;
        const char* value;
    } cases[] = {
        {23, "2.5e-1", "0.250000"},
        {23, "abc", "0.000000"},
        {24, "12abc", "12"},
        {24, "-3", "0"},  // held to the field's range
    };
    for (const Case& c : cases) {
        const std::string reply = f.json("{\"" + std::to_string(c.id) + "\":{\"new_value\":\"" + c.text + "\"}}");
        EXPECT_NE(reply.find(std::string("\"value\": \"") + c.value + "\""), std::string::npos) << c.text << ": " << reply;
    }
    // One commit for each case: text without a number and a value outside the range are applied
    // and committed too.
    EXPECT_EQ(f.commits.load(), 4);
}

}  // namespace
