#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "http/GuiSessions.h"
#include "ContentServer.h"
#include "http/HttpServer.h"
#include "http/HttpTestClient.h"
#include "model/DecoderModelTestSupport.h"
#include "params/PBool.h"
#include "web/GuiContentProvider.h"
#include "web/WidgetScript.h"

namespace {

using httptest::freePort;
using httptest::request;

// The decoder's own model behind a running server that serves the decoder's GUI content.
using DecoderServer = webtest::ContentServer<modeltest::DecoderFixture>;

const std::string kScriptHead =
    httptest::guarded("HTTP/1.0 200 OK\r\nContent-Type: application/javascript; charset=UTF-8\r\n"
                      "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n");

// The key the script names, or "" when it names none.
std::string guiIndex(const std::string& reply) {
    const std::string marker = "var GUI_INDEX = \"";
    const size_t at = reply.find(marker);
    if (at == std::string::npos) {
        return "";
    }
    const size_t end = reply.find('"', at + marker.size());
    return reply.substr(at + marker.size(), end - at - marker.size());
}

TEST(WidgetScriptServer, SessionsOfTheScript) {
    DecoderServer s;
    std::set<std::string> keys;
    for (const char* target : {"/objects.js", "/objects.js?0", "/objects.js?abc"}) {
        const std::string reply = request(s.port, target);
        EXPECT_EQ(reply.rfind(kScriptHead + "var WEBSOCKETS_SUPPORTED = true ;\n\nvar GUI_INDEX = \"", 0), 0u) << target;
        const std::string key = guiIndex(reply);
        EXPECT_NE(key, "0");
        EXPECT_NE(key, "-1");
        keys.insert(key);
        // The new session is known from now on.
        EXPECT_EQ(guiIndex(request(s.port, "/objects.js?" + key)), key);
    }
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_EQ(guiIndex(request(s.port, "/objects.js?-1")), "-1");
    EXPECT_EQ(request(s.port, "/objects.js?1073741999"),
              httptest::guarded(http::GuiSessions::kSessionGoneReply));
}

// Runs a script in Node's vm after the reply's body and prints every widget as "id type", then the ids of
// the widgets that carry help, the password flags and values of the secret fields.
constexpr const char* kRunner = R"JS(
const fs = require('fs');
const vm = require('vm');
const context = {};
vm.createContext(context);
vm.runInContext(fs.readFileSync(process.argv[2], 'latin1'), context, {filename: 'objects.js'});
const out = [];
out.push('index ' + context.GUI_INDEX);
for (const id in context.WIDGET) {
    const w = context.WIDGET[id];
    out.push('widget ' + id + ' ' + w.type + ' ' + (w.id === Number(id)));
    if (w.help !== undefined) out.push('help ' + id);
    if (w.type === context.WIDGETTYPE.STRING) out.push('string ' + id + ' ' + w.is_password + ' ' + JSON.stringify(w.value));
    if (w.type === context.WIDGETTYPE.ENUM) out.push('enum ' + id + ' ' + w.options.length);
}
console.log(out.join('\n'));
)JS";

// Runs runner with node, the script file as its argument; its output.
std::string runNode(const std::string& folder, const char* runner, const std::string& script) {
    {
        std::ofstream(folder + "/runner.js") << runner;
        std::ofstream(folder + "/objects.js", std::ios::binary) << script;
    }
    const std::string command = "node " + folder + "/runner.js " + folder + "/objects.js 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "popen failed";
    }
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    return output;
}

// The browser type every parameter of the decoder's tree must get.
int expectedType(Param& p) {
    switch (p.kind) {
        case 2: {
            const int style = static_cast<PBool&>(p).switchType;
            return style == 0 ? 11 : style == 1 ? 16 : style == 2 ? 28 : 0;
        }
        case 3: case 4: case 5: case 6: case 7: case 8:
            return 10;
        case 9: return 12;
        case 10: return 13;
        case 11: return 15;
        case 13: return 17;
        case 14: case 40: return 25;
        case 16: case 46: return 14;
        case 21: case 22: return 1;
        case 23: return 2;
        case 30: return 20;
        case 50: return 23;
        case 51: return 24;
        default: return 0;
    }
}

// Clients that ask for a large reply and never read it keep their own workers waiting on their sends,
// but no other client's update request waits for them: replies are built under the server mutex and
// sent after it is released.
TEST(WidgetScriptServer, AClientThatNeverReadsHoldsUpNoOtherClient) {
    DecoderServer s;
    // The output wave at its largest size, 150 times over: a reply of some megabytes, more than the
    // sockets between take.
    std::string groups;
    for (int i = 0; i < 150; ++i) {
        groups += std::to_string(OUTPUT_FM_WAVE) + ",0,2048,2047,1/";
    }
    const std::string large = "GET /update-1/" + groups + " HTTP/1.0\r\n\r\n";
    ASSERT_GT(request(s.port, "/update-1/" + groups).size(), 4000000u);
    std::vector<int> stalled;
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(s.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::send(fd, large.data(), large.size(), MSG_NOSIGNAL);
        stalled.push_back(fd);
    }
    // Measured once every stalled reply is on its way (its first bytes wait unread at the client): what
    // follows is the senders' wait, not the building of the replies.
    for (const int fd : stalled) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60000), 1);
    }
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = request(s.port, "/update-1/" + std::to_string(PARAM_Qelv_Key) + ",0,0,0,1/");
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.substr(0, 80);
    }
    std::printf("slowest update while the stalled clients wait: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    EXPECT_LT(slowest, std::chrono::seconds(1));
    for (const int fd : stalled) {
        ::close(fd);
    }
}

TEST(WidgetScriptServer, DecoderTreeRunsInNode) {
    DecoderServer s;
    s.fixture.setText(PARAM_Qelv_Key, "0123456789abcdef0123456789abcdef");
    s.fixture.setText(NOSAVEPARAM_Qelv_Password, "hunter2");
    const std::string reply = request(s.port, "/objects.js?-1");
    ASSERT_EQ(reply.rfind(kScriptHead, 0), 0u);
    const std::string script = reply.substr(kScriptHead.size());
    EXPECT_EQ(script.find("hunter2"), std::string::npos);
    EXPECT_EQ(script.find("0123456789abcdef0123"), std::string::npos);

    std::map<int, int> expected;
    for (Param* p : s.fixture.model->params) {
        if (p != nullptr && p->id >= 0 && p->kind != ParamKind::kAlias) {
            expected[p->id] = expectedType(*p);
        }
    }
    ASSERT_GT(expected.size(), 50u);

    testsupport::TempDir dir;
    std::istringstream lines(runNode(dir.str(), kRunner, script));
    std::map<int, int> declared;
    std::set<int> help;
    std::map<int, std::string> strings;
    std::string line;
    std::string index;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string what;
        int id = 0;
        words >> what;
        if (what == "index") {
            words >> index;
        } else if (what == "widget") {
            int type = -1;
            std::string idMatches;
            words >> id >> type >> idMatches;
            declared[id] = type;
            EXPECT_EQ(idMatches, "true") << id;
        } else if (what == "help") {
            words >> id;
            help.insert(id);
        } else if (what == "string") {
            words >> id;
            std::string rest;
            std::getline(words, rest);
            strings[id] = rest;
        } else if (what == "enum") {
            int options = -1;
            words >> id >> options;
            EXPECT_GE(options, 0) << id;
        } else {
            ADD_FAILURE() << line;
        }
    }
    EXPECT_EQ(index, "-1");
    EXPECT_EQ(declared, expected);
    EXPECT_EQ(help, (std::set<int>{PARAM_WebserverPort, PARAM_WebServer_Whitelist, NOSAVEPARAM_DSO_Device,
                                   PARAM_DSO_Volume, PARAM_fmoutputtilt_tone_on, PARAM_fmoutputtilt_tone_freq,
                                   PARAM_fmoutputtilt_on, PARAM_fmoutputtilt_rc, PARAM_fm_calibrate_hightilt_on,
                                   PARAM_fm_calibrate_hightilt_rc, PARAM_Qelv_PasswordProtectStream, PARAM_Qelv_Key,
                                   NOSAVEPARAM_Qelv_Password, NOSAVEPARAM_Qelv_Password_Apply, NOSAVEPARAM_Qelv_Hash,
                                   NOSAVEPARAM_Qelv_Hash_Apply}));
    // The typed password is declared as a password field and never sent; the key shows its last four.
    EXPECT_EQ(strings[NOSAVEPARAM_Qelv_Password], " true \"\"");
    EXPECT_EQ(strings[PARAM_Qelv_Key], " false \"****************************cdef\"");
}

}  // namespace

namespace {

// Every constructor of the declarations builds the members the browser files read, in their order.
TEST(WidgetScriptDeclarations, ConstructorsInNode) {
    const std::string calls = std::string(web::widgetDeclarations()) +
                              "AddWidget(1, true, false, ['L'], ['V'], true, false);\n"
                              "AddSlider(2, true, true, [], [], true, '5', 0.5, 0.25, 10, 1, 2, 3);\n"
                              "AddBool(3, true, true, [], [], false, 1, 2, 0);\n"
                              "AddBool(4, true, true, [], [], false, 0, 7, 1);\n"
                              "AddEnum(5, true, true, [], [], 4, [{v:4,l:0,t:'a'}], 1);\n"
                              "AddEnumPreset(6, true, true, [], [], 4, [], 1);\n"
                              "AddButton(7, false, true, [], []);\n"
                              "AddHeader(8, true, true, [], []);\n"
                              "AddString(9, true, true, [], [], true, false, 'x', 64);\n"
                              "AddHex(10, true, true, [], [], true, 'ff', 20);\n"
                              "AddDec(11, true, true, [], [], true, '12', 5);\n"
                              "AddDisplayOne(12, true, true, [], [], -1);\n"
                              "AddDisplayTwo(13, true, true, [], [], 3);\n"
                              "AddDisplayDbs(14, true, false, 60, 0.5);\n"
                              "AddLink(15, true, true, [], [], '/a', true);\n"
                              "AddListManager(16, true, true, [], [], 5, 0, 10);\n";
    constexpr const char* kPrint = R"JS(
const fs = require('fs');
const vm = require('vm');
const context = {};
vm.createContext(context);
vm.runInContext(fs.readFileSync(process.argv[2], 'latin1'), context);
for (const id in context.WIDGET) console.log(JSON.stringify(context.WIDGET[id]));
)JS";
    const std::string base = R"("text":{"label":[],"value":[]})";
    const std::string common = R"("forced":true,"show":true,"dirty":0)";
    const std::string m2 = R"({"main":-2,"extra":-2,"overlay":-2,"median":-2,"color_scheme":-2,"gate":-2})";
    const std::string expected =
        R"({"type":0,"id":1,"enabled":true,"active":false,"text":{"label":["L"],"value":["V"]},"zoomable":true,"editable":false,)" + common + "}\n" +
        R"({"type":10,"id":2,"enabled":true,"active":true,"text":{"label":[],"value":[],"value_number":"5"},"zoomable":false,"editable":true,)" + common +
        R"(,"value":0.5,"preset_default_value":0.25,"steps":10,"link_nof_bands_to":-2,"dirty_t":0,"dirty_text":"",)"
        R"("current_slider_pos":0,"number_slider_pos":0,"steps_normal":1,"steps_normal_drag":2,"steps_fast":3})" "\n" +
        R"({"type":28,"id":3,"enabled":true,"active":true,)" + base + R"(,"zoomable":false,"editable":false,)" + common +
        R"(,"value":1,"show_inverted":0})" "\n" +
        R"({"type":0,"id":4,"enabled":true,"active":true,)" + base + R"(,"zoomable":false,"editable":false,)" + common +
        R"(,"value":0,"show_inverted":1})" "\n" +
        R"({"type":17,"id":5,"enabled":true,"active":true,)" + base + R"(,"zoomable":false,"editable":true,)" + common +
        R"(,"value":4,"options":[{"v":4,"l":0,"t":"a"}]})" "\n" +
        R"({"type":22,"id":6,"enabled":true,"active":true,)" + base + R"(,"zoomable":false,"editable":true,)" + common +
        R"(,"value":4,"options":[],"dirty_preset":false,"dirty_preset_data":[],"loaded":false,"saved":false,"deleted":false})" "\n" +
        R"({"type":20,"id":7,"enabled":false,"active":true,)" + base + R"(,"zoomable":false,"editable":false,)" + common + "}\n" +
        R"({"type":25,"id":8,"enabled":true,"active":true,)" + base + R"(,"zoomable":false,"editable":false,)" + common + "}\n" +
        R"({"type":14,"id":9,"enabled":true,"active":true,)" + base + R"(,"zoomable":false,"editable":true,)" + common +
        R"(,"is_password":false,"value":"x","max_len":64})" "\n" +
        R"({"type":12,"id":10,"enabled":true,"active":true,)" + base + R"(,"zoomable":false,"editable":true,)" + common +
        R"(,"value":"ff","max_len":20})" "\n" +
        R"({"type":13,"id":11,"enabled":true,"active":true,)" + base + R"(,"zoomable":false,"editable":true,)" + common +
        R"(,"value":"12","max_len":5})" "\n" +
        R"({"type":5,"id":12,"enabled":true,"active":true,)" + base + R"(,"zoomable":false,"editable":false,)" + common +
        R"(,"color":-1,"value":{"main":-2,"extra":-2,"overlay":-2,"median":-2,"color_scheme":-2,"error":""},"align_right":0,"dbs":0,"origin":0})" "\n" +
        R"({"type":6,"id":13,"enabled":true,"active":true,)" + base + R"(,"zoomable":false,"editable":false,)" + common +
        R"(,"color":3,"value":[)" + m2 + "," + m2 + R"(],"value_average":)" + m2 + R"(,"align_right":0,"origin":0,"dbs":0})" "\n" +
        R"({"id":14,"enabled":true,"active":false,"type":26,"range":60,"top":0.5})" "\n" +
        R"({"type":27,"id":15,"enabled":true,"active":true,)" + base + R"(,"zoomable":false,"editable":false,)" + common +
        R"(,"url":"/a","is_upload":true})" "\n" +
        R"({"type":29,"id":16,"enabled":true,"active":true,)" + base + R"(,"zoomable":false,"editable":true,)" + common +
        R"(,"value":5,"min":0,"max":10})" "\n";
    testsupport::TempDir dir;
    EXPECT_EQ(runNode(dir.str(), kPrint, calls), expected);
}

}  // namespace
