// A reply that comes too late costs the classic page no picture, in a real browser against the real decoder.
//
// A page's first update request asks every display for its whole picture. A page gives up on a reply that
// has not come within 2 s (a decoder on a busy machine can take longer) and passes over it when it comes.
// Nothing is played here, so a display gets no new samples and no further picture unless the page asks for
// one again: a page that passed over the reply to its first request has to ask again for everything, or its
// displays stay blank. The WebSocket of each page is routed through the test, which holds back the reply to
// the first request that asks for a display's whole picture.
//
// usage: node late_reply.test.mjs <sonmarix-decoder> <node_modules folder> <artifact folder>
// Exit status 0: passed; 1: failed; 77: skipped (no Chromium or no playwright-core on this machine).

import path from "node:path";
import {
    CHROMIUM, CHROMIUM_ARGS, check, decoderHome, failedWith, finishDecoder, httpStatus, requireBrowser, runTest, startDecoder,
    waitFor, writeSettings,
} from "./support.mjs";

const [decoderPath, nodeModules, artifactDir] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!decoderPath || !nodeModules || !artifactDir) {
    console.error("usage: node late_reply.test.mjs <sonmarix-decoder> <node_modules> <artifact folder>");
    process.exit(1);
}
const { chromium } = requireBrowser(nodeModules)("playwright-core");

// The FM output's page (its scope and spectrum displays), and one of those displays.
const FM_OUTPUT_PAGE = 10191;
const FM_OUTPUT_WAVE = 10252;
// Past the 2 s a page waits for the reply to a request.
const LATE_REPLY_MS = 4000;

// The ids of the page's displays that are shown with a size and hold no pixel.
function unpaintedDisplays() {
    return [...document.querySelectorAll("canvas")]
        .filter((c) => /^\d+$/.test(c.id) && c.clientWidth > 0 && c.clientHeight > 0)
        .filter((c) => !c.getContext("2d").getImageData(0, 0, c.width, c.height).data.some((v, i) => i % 4 === 3 && v !== 0))
        .map((c) => c.id);
}

// Routes every WebSocket of the context through the test. The reply to the first request that asks the
// display for its whole picture (a group "id,view,width,height,1" with a size) is held back past the time
// the page waits for a reply, as a decoder too busy to answer in time does, and then delivered.
async function delayFirstWholePicture(context, display) {
    const held = [];
    const asksWhole = new RegExp(`(^|/)${display},-?\\d+,[1-9]\\d*,[1-9]\\d*,1[,/]`);
    let holdNextReply = false;
    await context.routeWebSocket(/\/websocket(\?.*)?$/, (ws) => {
        const server = ws.connectToServer();
        ws.onMessage((message) => {
            if (held.length === 0 && !holdNextReply && typeof message === "string" && asksWhole.test(message)) {
                holdNextReply = true;
            }
            server.send(message);
        });
        server.onMessage((message) => {
            if (!holdNextReply) {
                ws.send(message);
                return;
            }
            holdNextReply = false;
            held.push(message);
            setTimeout(() => {
                try {
                    ws.send(message);
                } catch {
                    // the page has closed the socket it gave up on
                }
            }, LATE_REPLY_MS);
        });
    });
    return held;
}

async function main() {
    const { home, webPort, streamPort, settingsFile } = await decoderHome("sonmarix-browser-", artifactDir);
    writeSettings(settingsFile, webPort, streamPort);
    const base = `http://127.0.0.1:${webPort}`;

    const decoder = startDecoder(decoderPath, home);
    let context = null;
    try {
        if (!check(await waitFor(async () => (await httpStatus(`${base}/st`)) === 200, 60000, 250),
                   `the decoder's web server did not answer on ${base}/st`)) {
            return;
        }
        context = await chromium.launchPersistentContext(path.join(home, "browser-profile"), {
            executablePath: CHROMIUM,
            headless: true,
            viewport: { width: 1280, height: 900 },
            args: CHROMIUM_ARGS,
        });

        // The classic settings page of the FM output.
        const held = await delayFirstWholePicture(context, FM_OUTPUT_WAVE);
        const classic = context.pages()[0] || await context.newPage();
        await classic.goto(`${base}/right/${FM_OUTPUT_PAGE},1000`, { waitUntil: "load" });
        check(await waitFor(async () => held.length > 0, 30000),
              "the classic page sent no request for the display's whole picture over its WebSocket");
        const painted = await waitFor(async () => (await classic.evaluate(unpaintedDisplays)).length === 0, 30000);
        await classic.screenshot({ path: path.join(artifactDir, "late_reply_classic.png") });
        check(painted, `the classic page's displays stayed blank after a reply that came too late: ` +
                       `${(await classic.evaluate(unpaintedDisplays)).join(", ")} ` +
                       `(${await classic.evaluate(() => SonmarixGui.state.replies)} replies since)`);
    } catch (error) {
        await failedWith(error, context, artifactDir);
    } finally {
        if (context) {
            await context.close();
        }
        await finishDecoder(decoder, home);
    }
}

runTest(main, "late reply browser test passed");
