// A stream key activated in the single-page GUI, typed and clicked once as an operator does, is in the
// settings file within a fraction of a second of the click: a crash or a power cut a moment later must
// not take the station back to the key before it. The classic GUI's activation is the measure: it reaches
// the file within about a tenth of a second.
//
// usage: node key_save.test.mjs <sonmarix-decoder> <node_modules folder> <artifact folder>
// Exit status 0: passed; 1: failed; 77: skipped (no Chromium or no playwright-core on this machine).

import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
    JACK_CARD, check, decoderHome, finishDecoder, guiConnected, inBrowser, pagesOfBothGuis, pooledJackName,
    requireBrowser, runTest, startDecoder, startJackDummy, stopJack, waitFor, webServerAnswers, widened,
    writeAlsaConfig,
} from "./support.mjs";

const ID = { activeKey: 5350, newKey: 11286, keyApply: 11287 };
const KEY_IN_USE = "00112233445566778899aabbccdd1111";
const KEYS = ["00112233445566778899aabbccdd2222", "a1b2c3d4e5f60718293a4b5c6d7e3333", "0f1e2d3c4b5a69788796a5b4c3d24444"];
// From the click to the file: the request, the activation and one save, none of which waits for a timer.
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
    const base = `http://127.0.0.1:${webPort}`;
    const saved = (key) => fs.readFileSync(settingsFile, "utf8").includes(`\nStream hash key=${key}\n`);
    await inBrowser(chromium, artifactDir, async (launch) => {
        if (!(await webServerAnswers(`${base}/`))) {
            return;
        }
        const { page, errors } = await pagesOfBothGuis(await launch());
        await page.goto(`${base}/`, { waitUntil: "load" });
        await waitFor(() => guiConnected(page), 60000, 250);
        await page.click('#sx-nav a[href="/qelv/security"]');
        await page.waitForSelector(`#w${ID.newKey}`, { timeout: 30000 });
        const label = await page.evaluate((i) => window.SonmarixApp.store.widget(i).label, ID.keyApply);
        const button = page.locator(`button:has-text("${label}")`);
        // Each key typed, then one mouse click on the button: the time from the click to the file.
        for (const key of KEYS) {
            await page.fill(`#w${ID.newKey}`, "");
            await page.type(`#w${ID.newKey}`, key);
            const box = await button.boundingBox();
            const clicked = Date.now();
            await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
            check(await waitFor(() => saved(key), 10000, 10), `the key activated is not in the settings file 10 s after the click`);
            const took = Date.now() - clicked;
            console.log(`key ****${key.slice(-4)} on disk ${took} ms after the click`);
            check(took <= widened(ON_DISK_MS), `the key activated reached the settings file ${took} ms after the click (bound ${widened(ON_DISK_MS)} ms)`);
            check(await waitFor(async () => (await page.evaluate((i) => String(window.SonmarixApp.store.widget(i).value), ID.activeKey))
                .includes(`next ****${key.slice(-4)} waiting`), 10000), `"Active hash" does not show the key activated waiting`);
        }
        check(errors.length === 0, `script errors:\n  ${errors.join("\n  ")}`);
    }, async () => {
        streamgen.kill("SIGKILL");
        await finishDecoder(decoder, home, () => stopJack(jack));
    });
}

runTest(main, "key save browser test passed", () => jackName.release());
