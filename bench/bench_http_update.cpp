// One "/update" reply for a full page of widgets: every group forced (the remote-control slot), so every
// widget writes its record. The reply goes into a socket pair whose other end a thread drains, so the
// figure holds parsing, the records and the sends, without a network round trip. Goal: under 1 ms.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/GuiRoutes.h"
#include "http/HttpProtocol.h"
#include "http/ResponseWriter.h"
#include "params/ApplicationRoot.h"
#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/PStructure.h"
#include "params/ParameterModel.h"

namespace {

const OptionEntry kOptions[] = {{1, "one", "One"}, {2, "two", "Two"}, {3, "three", "Three"}};

// A settings page of 120 widgets in the decoder's proportions: sliders, switches, number fields, choices,
// texts and headings.
struct Page {
    Page() {
        root.model = model.get();
        sliderLabels.reset("Delay|%.3f sec");
        intLabels.reset("Port|%d");
        for (int i = 0; i < 120; ++i) {
            const int id = 100 + i;
            Param* p = nullptr;
            switch (i % 6) {
                case 0:
                    p = new PFloat(&root, model->clientText, id, 0.0f, 10.0f, 10.0f, 1.25f, 3, 1.0f, nullptr, nullptr,
                                   nullptr, &sliderLabels, 1.0f);
                    break;
                case 1:
                    p = new PBool(&root, model->clientText, id, true, PBool::BOOL_SWITCH, nullptr, nullptr, nullptr,
                                  nullptr);
                    break;
                case 2:
                    p = new PDec(&root, model->clientText, id, 8080, nullptr, nullptr, nullptr, &intLabels);
                    break;
                case 3:
                    p = new PEnum(&root, model->clientText, id, kOptions, false, 3, 2, 1, nullptr, nullptr, nullptr,
                                  nullptr);
                    break;
                case 4:
                    p = new PString(&root, model->clientText, id, 256, "239.192.0.1 some text of a field", nullptr,
                                    nullptr, nullptr, nullptr);
                    break;
                default:
                    p = new PHr(&root, model->clientText, id, "Heading", false, 1, 0, 0);
                    break;
            }
            model->addParam(id, p, i);
            target += std::to_string(id) + ",0,300,40,1/";
        }
        model->paramCount = 120;
    }

    ApplicationRoot root;
    std::unique_ptr<ParameterModel> model = std::make_unique<ParameterModel>();
    LabelList sliderLabels;
    LabelList intLabels;
    std::string target = "/update-1/";
};

void BM_UpdateReplyFullPage(benchmark::State& state) {
    Page page;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::thread drain([&] {
        char sink[65536];
        while (::read(fds[1], sink, sizeof sink) > 0) {
        }
    });
    std::vector<uint8_t> buffer(http::kSendBufferSize);
    std::atomic<bool> stop{false};
    size_t bytes = 0;
    for (auto _ : state) {
        http::ResponseWriter out(fds[0], buffer, stop, std::chrono::milliseconds(10000));
        http::GuiRequest request;
        request.model = page.model.get();
        request.out = &out;
        request.clientSlot = 29;
        http::handleUpdate(request, page.target);
        bytes += out.fill();
    }
    benchmark::DoNotOptimize(bytes);
    ::shutdown(fds[0], SHUT_RDWR);
    ::close(fds[0]);
    drain.join();
    ::close(fds[1]);
    state.SetItemsProcessed(state.iterations() * 120);
}
BENCHMARK(BM_UpdateReplyFullPage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
