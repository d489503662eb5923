// The web server's readers of outside bytes: the request head (method, target, WebSocket key, Origin
// and Host), the instance prefix, the whitelist text, a WebSocket frame header, the path check, and the
// JSON interface's decoder and tokenizer and the update path's group parser, on a model with one
// parameter.
//
// Input: byte 0 chooses the reader; the rest is its input.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzInput.h"
#include "http/GuiRoutes.h"
#include "http/HttpProtocol.h"
#include "http/ResponseWriter.h"
#include "http/Whitelist.h"
#include "params/ApplicationRoot.h"
#include "params/PBool.h"
#include "params/ParameterModel.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "http fuzz: %s\n", what);
    __builtin_trap();
}

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

struct JsonTarget {
    JsonTarget() {
        root.model = model.get();
        model->addParam(5, new PBool(&root, model->clientText, 5, false, PBool::BOOL_CHECK, nullptr, nullptr, nullptr,
                                     nullptr),
                        0);
        model->paramCount = 1;
    }
    ApplicationRoot root;
    std::unique_ptr<ParameterModel> model = std::make_unique<ParameterModel>();
    std::vector<uint8_t> sendBuffer = std::vector<uint8_t>(http::kSendBufferSize);
    std::atomic<bool> stop{false};
};

void fuzzHead(std::string_view text) {
    const http::RequestHead h = http::parseRequestHead(text);
    if (!inside(h.target, text) || !inside(h.webSocketKey, text) || !inside(h.origin, text) || !inside(h.host, text)) {
        fail("a head field points outside the request");
    }
    if (!h.webSocketKey.empty() && http::webSocketAccept(h.webSocketKey).size() != 28) {
        fail("accept value is not 28 characters");
    }
    http::originMatchesHost(h);
    const http::InstanceTarget t = http::stripInstancePrefix(h.target);
    if (!inside(t.target, h.target) || t.instance < 0) {
        fail("instance prefix");
    }
    if (http::isSafeRelativePath(text)) {
        if (!text.empty() && text.front() == '/') {
            fail("an absolute path passed the path check");
        }
        if (text.find('\\') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
            fail("a backslash or NUL passed the path check");
        }
        size_t start = 0;
        while (start <= text.size()) {
            const size_t end = std::min(text.find('/', start), text.size());
            if (text.substr(start, end - start) == "..") {
                fail("a \"..\" segment passed the path check");
            }
            start = end + 1;
        }
    }
}

void fuzzWhitelist(std::string_view text) {
    http::Whitelist w;
    std::vector<std::string> dropped;
    w.parse(text, &dropped);
    if (w.count() < 1 || w.count() > http::Whitelist::kMaxEntries || w.entry(0).address != http::Whitelist::kLoopback ||
        !w.allows(http::Whitelist::kLoopback)) {
        fail("whitelist table");
    }
}

void fuzzFrame(const uint8_t* data, size_t size, bool fake) {
    const http::FrameHeader h = http::parseFrameHeader(data, size, fake);
    if (h.status == http::FrameHeader::Status::Complete) {
        if (h.headerSize != 6 && h.headerSize != 8 && h.headerSize != 14) {
            fail("header size");
        }
        if (size < h.headerSize) {
            fail("complete with too few bytes");
        }
        // The server reads a payload only when it fits behind the header in the receive buffer.
        if (h.payloadLength <= http::kReceiveBufferSize - h.headerSize - 1 && size >= h.headerSize) {
            std::vector<uint8_t> payload(data + h.headerSize, data + size);
            http::unmask(payload.data(), payload.size(), h.mask);
        }
    } else if (h.needed > 14 || h.needed < 2) {
        fail("needed");
    }
}

void fuzzJson(std::string_view text) {
    static JsonTarget target;
    http::ResponseWriter out(-1, target.sendBuffer, target.stop, std::chrono::milliseconds(0));
    out.setWebSocket((text.size() & 1) != 0);
    http::GuiRequest request;
    request.model = target.model.get();
    request.out = &out;
    request.clientSlot = 29;
    request.persistent = true;
    http::handleJson(request, "/json-1/" + std::string(text));
    std::string copy(text);
    if (http::urlDecodeInPlace(copy.data(), copy.size()) > text.size()) {
        fail("decoding grew the text");
    }
}

void fuzzUpdate(std::string_view text, bool webSocket) {
    static JsonTarget target;
    http::ResponseWriter out(-1, target.sendBuffer, target.stop, std::chrono::milliseconds(0));
    out.setWebSocket(webSocket);
    http::GuiRequest request;
    request.model = target.model.get();
    request.out = &out;
    request.clientSlot = 29;
    request.persistent = true;
    http::handleUpdate(request, "/update-1/" + std::string(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::FuzzInput in(data, size);
    const uint8_t choice = in.u8();
    const uint8_t* rest = size > 0 ? data + 1 : data;
    const size_t restSize = size > 0 ? size - 1 : 0;
    const std::string_view text(reinterpret_cast<const char*>(rest), restSize);
    switch (choice % 6) {
        case 0: fuzzHead(text); break;
        case 1: fuzzWhitelist(text); break;
        case 2: fuzzFrame(rest, restSize, false); break;
        case 3: fuzzFrame(rest, restSize, true); break;
        case 4: fuzzJson(text); break;
        default: fuzzUpdate(text, (choice & 0x80) != 0); break;
    }
    return 0;
}
