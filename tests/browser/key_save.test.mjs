// A stream key activated in the single-page GUI, typed and clicked once as an operator does, is in the
// settings file within a fraction of a second of the click: a crash or a power cut a moment later must
// not take the station back to the key before it. The classic GUI's activation is the measure: it reaches
// the file within about a tenth of a second. The page is reached by the machine's name, in a browser that
// slows timers as a station's does, over the WebSocket and over plain requests; the click is a hand's
// (the button held down a moment), whose press leaves the box before the button is let go.
//
// usage: node key_save.test.mjs <sonmarix-decoder> <node_modules folder> <artifact folder>
// Exit status 0: passed; 1: failed; 77: skipped (no Chromium or no playwright-core on this machine).

import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
    JACK_CARD, check, decoderHome, finishDecoder, guiConnected, inBrowser, pagesOfBothGuis, pooledJackName,
    requireBrowser, runTest, sleep, startDecoder, startJackDummy, stopJack, waitFor, webServerAnswers, widened,
    writeAlsaConfig,
} from "./support.mjs";

const ID = { activeKey: 5350, newKey: 11286, keyApply: 11287 };
const KEY_IN_USE = "00112233445566778899aabbccdd1111";
const KEYS = {
    websocket: ["00112233445566778899aabbccdd2222", "a1b2c3d4e5f60718293a4b5c6d7e3333", "0f1e2d3c4b5a69788796a5b4c3d24444"],
    http: ["00112233445566778899aabbccdd5555", "a1b2c3d4e5f60718293a4b5c6d7e6666", "0f1e2d3c4b5a69788796a5b4c3d27777"],
};
const OWN_NAME = os.hostname().toLowerCase();
// How long a hand holds the button down, and the pause between two keys typed.
const PRESS_MS = 100;
// A key corrected in haste: pasted and pressed from one and a half to two and a half seconds after the press
// before, at spans that step by less than a press lasts, so that every moment of the page's bookkeeping of
// the press before meets one.
const CORRECTION_SPANS_MS = { from: 1500, to: 2500, step: 80 };
const KEY_DELAY_MS = 40;
// From the mouse press to the file: the text's request, the press's and one save, none of which waits for
// the decoder to enable the button or for display data.
const ON_DISK_MS = 500;

const [decoderPath, nodeModules, artifactDir] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!decoderPath || !nodeModules || !artifactDir) {
    console.error("usage: node key_save.test.mjs <sonmarix-decoder> <node_modules> <artifact folder>");
    process.exit(1);
}
const { chromium } = requireBrowser(nodeModules)("playwright-core");
const jackName = await pooledJackName();

async function main() {
    const { home, webPort, streamPort, settingsFile } = await decoderHome("sonmarix-keysave-", artifactDir);
    const jack = await startJackDummy(jackName.name, path.join(home, "jackd.txt"));
    fs.writeFileSync(settingsFile,
        `[Web interface]\nPort=${webPort}\n[Ardune Sonmarix Decoder]\nArdune Sonmarix Port=${streamPort}\n` +
        `Delay=0.5\nPassword protect stream=1\nStream hash key=${KEY_IN_USE}\n` +
        (jack ? `[FM output sound card]\nDevice ID=${JACK_CARD}\n` : ""), { mode: 0o600 });
    const alsaConfig = writeAlsaConfig(home, jack !== null);
    const decoder = startDecoder(decoderPath, home, { ALSA_CONFIG_PATH: alsaConfig, JACK_NO_START_SERVER: "1",
                                                      JACK_DEFAULT_SERVER: jackName.name });
    // The station's stream under the key in use, as the decoder plays it while the operator activates the next.
    const streamgen = spawn(path.join(path.dirname(decoderPath), "sonmarix-streamgen"),
                            ["--port", String(streamPort), "--key", KEY_IN_USE, "--tones", "1000,400", "--seconds", "600", "--quiet"],
                            { stdio: "ignore" });
    const base = `http://${OWN_NAME}:${webPort}`;
    const saved = (key) => fs.readFileSync(settingsFile, "utf8").includes(`\nStream hash key=${key}\n`);
    await inBrowser(chromium, artifactDir, async (launch) => {
        if (!(await webServerAnswers(`http://127.0.0.1:${webPort}/`))) {
            return;
        }
        const { page: socketPage, errors } = await pagesOfBothGuis(await launch([OWN_NAME], { backForwardCache: true }));
        const httpPage = await socketPage.context().newPage();
        httpPage.on("pageerror", (error) => errors.push(`single-page (plain requests): ${error.message}`));
        // A browser or a proxy without sockets: the page asks with plain requests.
        await httpPage.addInitScript(() => { delete window.WebSocket; });
        for (const [transport, page] of [["websocket", socketPage], ["http", httpPage]]) {
            await page.bringToFront();
            await page.goto(`${base}/`, { waitUntil: "load" });
            await waitFor(() => guiConnected(page), 60000, 250);
            check(await page.evaluate(() => window.SonmarixLink.state.transport) === transport, `the page does not ask over ${transport}`);
            await page.click('#sx-nav a[href="/qelv/security"]');
            await page.waitForSelector(`#w${ID.newKey}`, { timeout: 30000 });
            const label = await page.evaluate((i) => window.SonmarixApp.store.widget(i).label, ID.keyApply);
            const button = page.locator(`button:has-text("${label}")`);
            // Each key typed, then one click on the button: the time from the mouse press to the file.
            let pressedAt = 0;
            for (const key of KEYS[transport]) {
                await page.click(`#w${ID.newKey}`);
                await page.type(`#w${ID.newKey}`, key, { delay: KEY_DELAY_MS });
                const box = await button.boundingBox();
                await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 3 });
                const clicked = Date.now();
                pressedAt = clicked;
                await page.mouse.down();
                await sleep(PRESS_MS);
                await page.mouse.up();
                check(await waitFor(() => saved(key), 10000, 10), `the key activated is not in the settings file 10 s after the click`);
                const took = Date.now() - clicked;
                console.log(`${transport}: key ****${key.slice(-4)} on disk ${took} ms after the click`);
                check(took <= widened(ON_DISK_MS),
                      `${transport}: the key activated reached the settings file ${took} ms after the click (bound ${widened(ON_DISK_MS)} ms)`);
                check(await waitFor(async () => (await page.evaluate((i) => String(window.SonmarixApp.store.widget(i).value), ID.activeKey))
                    .includes(`next ****${key.slice(-4)} waiting`), 10000), `"Active hash" does not show the key activated waiting`);
            }
            // A key corrected at once: pasted and activated again a moment after the press before. The press
            // must never fall to the page's own bookkeeping of the text before: each reaches the file as the
            // others do.
            const { from, to, step } = CORRECTION_SPANS_MS;
            for (let span = from, n = 0; span <= to; span += step, ++n) {
                const key = `${transport === "http" ? "b" : "a"}0c0ffee${String(n).padStart(2, "0")}`.padEnd(28, "5") + `${9000 + n}`;
                await page.fill(`#w${ID.newKey}`, key);
                const box = await button.boundingBox();
                await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
                await sleep(Math.max(0, pressedAt + span - Date.now()));
                pressedAt = Date.now();
                await page.mouse.down();
                await sleep(PRESS_MS);
                await page.mouse.up();
                check(await waitFor(() => saved(key), 10000, 10),
                      `${transport}: a key activated ${span} ms after the one before is not in the settings file 10 s after the click`);
                console.log(`${transport}: key ****${key.slice(-4)} activated ${span} ms after the one before, on disk ${Date.now() - pressedAt} ms after the click`);
            }
            // The page leaves its GUI place for the next.
            await page.goto("about:blank");
        }
        check(errors.length === 0, `script errors:\n  ${errors.join("\n  ")}`);
    }, async () => {
        streamgen.kill("SIGKILL");
        await finishDecoder(decoder, home, () => stopJack(jack));
    });
}

runTest(main, "key save browser test passed", () => jackName.release());
