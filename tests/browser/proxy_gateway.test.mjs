// Both GUIs behind a proxy, in a real browser against the real decoder: while the decoder is stopped the
// proxy answers every request itself with "502 Bad Gateway", and each page must say that its connection
// is lost rather than stay "Live" with the last values (the classic frames with their bar and greyed
// widgets). Once the decoder is back the single-page GUI is live again and the classic frames load
// themselves anew with a session of the new decoder, instead of calling their old session inactive.
//
// The proxy is a few lines of Node in this test: it passes plain requests on to the decoder and takes no
// WebSocket (as many proxies are set up), so the page polls through it.
//
// usage: node proxy_gateway.test.mjs <sonmarix-decoder> <node_modules folder> <artifact folder>
// Exit status 0: passed; 1: failed; 77: skipped (no Chromium or no playwright-core on this machine).

import http from "node:http";
import path from "node:path";
import {
    check, classicReplies, classicTab, decoderHome, finishDecoder, frameNamed, freePort, inBrowser, openClassicPage,
    requireBrowser, runTest, startDecoder, stopDecoder, waitFor, webServerAnswers, writeSettings,
} from "./support.mjs";

const [decoderPath, nodeModules, artifactDir] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!decoderPath || !nodeModules || !artifactDir) {
    console.error("usage: node proxy_gateway.test.mjs <sonmarix-decoder> <node_modules> <artifact folder>");
    process.exit(1);
}
const { chromium } = requireBrowser(nodeModules)("playwright-core");

// A page that gets no answer from the decoder says so within about a second; a loaded machine gets more.
const LOST_LIMIT_MS = 10000;

// Passes each request on to the decoder at upstreamPort; answers 502 itself when the decoder cannot be
// reached. `gatewayAnswers` counts those answers.
async function startProxy(upstreamPort) {
    const proxy = { gatewayAnswers: 0 };
    const server = http.createServer((request, response) => {
        const upstream = http.request({ host: "127.0.0.1", port: upstreamPort, method: request.method,
                                        path: request.url, headers: request.headers }, (answer) => {
            response.writeHead(answer.statusCode, answer.headers);
            answer.pipe(response);
        });
        upstream.on("error", () => {
            proxy.gatewayAnswers += 1;
            if (!response.headersSent) {
                response.writeHead(502, { "Content-Type": "text/html" });
            }
            response.end("<html><body><h1>502 Bad Gateway</h1></body></html>");
        });
        request.pipe(upstream);
    });
    // No WebSocket through this proxy.
    server.on("upgrade", (request, socket) => socket.destroy());
    proxy.port = await freePort();
    await new Promise((resolve) => server.listen(proxy.port, "127.0.0.1", resolve));
    proxy.close = () => new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
    });
    return proxy;
}

const header = (page) => page.evaluate(() => document.querySelector(".sx-connection")?.textContent || "");
// What the classic settings frame shows of its connection: its bar's text, whether its widgets are greyed,
// whether it calls its session inactive.
const classicState = (tab) => frameNamed(tab, "right")?.evaluate(() => ({
    bar: document.getElementById("connection_lost")?.textContent || "",
    greyed: [...document.querySelectorAll(".oldstyle")].some((w) => Number(getComputedStyle(w).opacity) < 1),
    expired: document.getElementById("session_expired") !== null,
})).catch(() => null) ?? Promise.resolve(null);

async function main() {
    const { home, webPort, streamPort, settingsFile } = await decoderHome("sonmarix-proxy-", artifactDir);
    writeSettings(settingsFile, webPort, streamPort);
    let decoder = startDecoder(decoderPath, home);
    let proxy = null;
    await inBrowser(chromium, artifactDir, async (launch) => {
        if (!(await webServerAnswers(`http://127.0.0.1:${webPort}/st`))) {
            return;
        }
        proxy = await startProxy(webPort);
        const browser = await launch();
        const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
        const errors = [];
        context.on("weberror", (error) => errors.push(error.error().message));
        const page = await context.newPage();
        await page.goto(`http://127.0.0.1:${proxy.port}/`, { waitUntil: "load" });
        if (!check(await waitFor(async () => /^Live/.test(await header(page)), 30000),
                   `the page is not live through the proxy: "${await header(page)}"`)) {
            return;
        }
        const { page: classic } = await classicTab(context, `http://127.0.0.1:${proxy.port}`);
        if (!check(await openClassicPage(classic, /FM/i),
                   `the classic frames do not update through the proxy (${await classicReplies(classic)} replies)`)) {
            return;
        }
        await classic.evaluate(() => { window.sonmarixSamePage = true; });

        // --- the decoder stops: the proxy answers for it ---
        check(await stopDecoder(decoder) === 0, "the decoder did not end cleanly");
        const lost = await waitFor(async () => /lost/i.test(await header(page)), LOST_LIMIT_MS, 100);
        check(proxy.gatewayAnswers > 0, "the proxy never answered for the stopped decoder");
        check(lost, `with the decoder stopped and the proxy answering 502 the page says "${await header(page)}"`);
        const classicLost = await waitFor(async () => {
            const shown = await classicState(classic);
            return shown !== null && /No connection/.test(shown.bar) && shown.greyed;
        }, LOST_LIMIT_MS, 100);
        check(classicLost, `with the decoder stopped and the proxy answering 502 the classic page shows ${
            JSON.stringify(await classicState(classic))}`);
        await page.screenshot({ path: path.join(artifactDir, "proxy_gateway_lost.png") });
        await classic.screenshot({ path: path.join(artifactDir, "proxy_gateway_classic_lost.png") });

        // --- the decoder is back ---
        decoder = startDecoder(decoderPath, home);
        check(await waitFor(async () => /^Live/.test(await header(page)), 60000),
              `after the decoder's restart the page says "${await header(page)}"`);
        const reloaded = await waitFor(async () => await classic.evaluate(() => window.sonmarixSamePage !== true)
            .catch(() => false) && (await classicReplies(classic)) >= 2, 60000);
        check(reloaded, `after the decoder's restart the classic frames did not load anew: ${
            JSON.stringify(await classicState(classic))}`);
        const after = await classicState(classic);
        check(after !== null && !after.expired && after.bar === "",
              `after the decoder's restart the classic page shows ${JSON.stringify(after)}`);
        check(errors.length === 0, `script errors:\n  ${errors.join("\n  ")}`);
    }, async () => {
        if (proxy !== null) {
            await proxy.close();
        }
        await finishDecoder(decoder, home);
    });
}

runTest(main, "proxy gateway browser test passed");
