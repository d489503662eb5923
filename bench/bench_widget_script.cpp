// The widget script of a settings tree the size of the decoder's, written into a socket that a reader
// drains: what one "/objects.js" request costs while the server's mutex is held.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "http/HttpProtocol.h"
#include "http/ResponseWriter.h"
#include "params/ApplicationRoot.h"
#include "params/OptionEntry.h"
#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/PStructure.h"
#include "params/ParameterModel.h"
#include "web/WidgetScript.h"

namespace {

const OptionEntry kOptions[] = {{0, "a", "First card", 0}, {1, "b", "Second card", 0}, {2, "c", "Third card", 0}};

// 30 groups of a heading and four settings: about as many items as the decoder's tree.
void buildModel(ApplicationRoot& root, ParameterModel& model) {
    LabelList labels;
    // Each constructor takes the next id, five per group, so the 30 groups use 100 to 249; the
    // third group has 110 to 114.
    int id = 100;
    // The number of parameters already in the model is passed as the new one's position, so they
    // are registered in creation order.
    auto add = [&](Param* p) { model.addParam(p->id, p, static_cast<int>(model.params.size())); };
    for (int group = 0; group < 30; ++group) {
        labels.reset("Settings group");
        add(new PSubLevel(&root, model.clientText, id++, 2, &labels));
        labels.reset("Volume|%+.2f dB");
        add(new PFloat(&root, model.clientText, id++, -20.0f, 20.0f, 40.0f, 0.0f, 2, 1.0f, nullptr, nullptr, nullptr,
                       &labels, 1.0f));
        labels.reset("Enabled|%s");
        add(new PBool(&root, model.clientText, id++, true, PBool::BOOL_SWITCH, nullptr, nullptr, nullptr, &labels));
        labels.reset("Device|%s");
        add(new PEnum(&root, model.clientText, id++, kOptions, false, 3, 2, 1, nullptr, nullptr, nullptr, &labels));
        labels.reset("Name|%s");
        // The quotes inside the value make the script writer meet characters that matter in a
        // string literal.
        add(new PString(&root, model.clientText, id++, 64, "a \"quoted\" name", nullptr, nullptr, nullptr, &labels));
    }
}

void BM_WidgetScript(benchmark::State& state) {
    ApplicationRoot root;
    auto model = std::make_unique<ParameterModel>();
    root.model = model.get();
    buildModel(root, *model);
    int fds[2];
    // Returns before the reader thread exists, so there is nothing to join on this path.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::atomic<size_t> received{0};
    // Must run beside the writer: a socket buffer is finite, and without a reader the writer would
    // stall once it is full. The loop ends when read returns 0 at end of stream, or on an error.
    std::thread reader([&] {
        char chunk[65536];
        ssize_t n;
        while ((n = ::read(fds[1], chunk, sizeof chunk)) > 0) {
            received += static_cast<size_t>(n);
        }
    });
    {
        // The buffer and stop flag are declared before the writer that refers to them, and all
        // three are gone before the socket is closed.
        std::vector<uint8_t> buffer(http::kSendBufferSize);
        std::atomic<bool> stop{false};
        http::ResponseWriter out(fds[0], buffer, stop, std::chrono::seconds(10));
        for (auto _ : state) {
            web::writeObjectsJs(out, *model, -1, 29);
        }
    }
    ::close(fds[0]);
    // Closing the writing end first is what gives the reader its end of stream; joining before
    // that would wait forever. After the join the byte count is final.
    reader.join();
    ::close(fds[1]);
    state.SetBytesProcessed(static_cast<int64_t>(received.load()));
    state.counters["parameters"] = static_cast<double>(model->params.size());
}
BENCHMARK(BM_WidgetScript)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
