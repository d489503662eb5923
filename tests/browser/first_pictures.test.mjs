// The dashboard's output spectrum and scope in a real browser, opened while nothing is played: before the
// first stream, and while the FM card is lost (its JACK server killed). Once the stream plays to the card,
// both pictures show it within a few seconds, in the page that was already open (no reload), also where
// they stand below the window's edge: the page is read whole too (a capture of the whole page, a printout).
//
// usage: node first_pictures.test.mjs <sonmarix-decoder> <sonmarix-streamgen> <node_modules folder> <artifact folder>
// Exit status 0: passed; 1: failed; 77: skipped (no Chromium, playwright-core or JACK).

import { spawn } from "node:child_process";
import path from "node:path";
import {
    HAVE_JACK, JACK_CARD, SKIP, check, decoderHome, finishDecoder, inBrowser, pagesOfBothGuis, pooledJackName,
    requireBrowser, runTest, startDecoder, startJackDummy, stopJack, waitFor, webServerAnswers,
    writeAlsaConfig, writeSettings,
} from "./support.mjs";

const [decoderPath, streamgenPath, nodeModules, artifactDir] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!decoderPath || !streamgenPath || !nodeModules || !artifactDir) {
    console.error("usage: node first_pictures.test.mjs <sonmarix-decoder> <sonmarix-streamgen> <node_modules> <artifact folder>");
    process.exit(1);
}
const { chromium } = requireBrowser(nodeModules)("playwright-core");
if (!HAVE_JACK) {
    console.log("SKIPPED: no JACK server on this machine");
    process.exit(SKIP);
}

const ID = { spectrum: 10251, scope: 10252, playingNow: 11715 };
const PLAYING = 1;
const LOST = 3;
// From the card's "Playing the stream" to both pictures painted.
const PAINTED_WITHIN_MS = 10000;

const jackName = await pooledJackName();

// What a display's canvas holds: its backing size, and the number of its pixels that are neither the plot's
// background nor its grid (0 for a canvas nothing was painted on, and for the empty picture shown while
// nothing is played).
function canvasState(id) {
    const canvas = document.getElementById(`display-${id}`);
    if (!canvas || !canvas.sonmarixView) {
        return { width: 0, height: 0, traced: 0 };
    }
    const { width, height } = canvas;
    const words = new Uint32Array(canvas.getContext("2d").getImageData(0, 0, width, height).data.buffer);
    const { background, grid } = canvas.sonmarixView.colours;
    let traced = 0;
    for (const c of words) {
        if (c !== 0 && c !== background && c !== grid) {
            traced += 1;
        }
    }
    return { width, height, traced, top: Math.round(canvas.getBoundingClientRect().top) };
}

const cardState = (page) => page.evaluate((id) => Number(window.SonmarixApp.store.widget(id).numberText ||
                                                       window.SonmarixApp.store.widget(id).valueText), ID.playingNow);

// Where the page stands: at its top, with both displays below the window's edge (checked, so that the
// test shows what it means to).
async function picturesPainted(page, when) {
    const below = await page.evaluate((ids) => ids.every((id) =>
        document.getElementById(`display-${id}`).getBoundingClientRect().top > window.innerHeight), [ID.spectrum, ID.scope]);
    check(below, `${when}: the displays are not below the window's edge: ${await describe(page)}`);
    // 300 x 150 is the size of a canvas that was never sized to its place.
    const shows = async (id) => {
        const s = await page.evaluate(canvasState, id);
        return !(s.width === 300 && s.height === 150) && s.traced > 0;
    };
    return waitFor(async () => (await shows(ID.spectrum)) && (await shows(ID.scope)), PAINTED_WITHIN_MS, 250);
}

const describe = async (page) => JSON.stringify({ spectrum: await page.evaluate(canvasState, ID.spectrum),
                                                   scope: await page.evaluate(canvasState, ID.scope) });

async function main() {
    const { home, webPort, streamPort, settingsFile } = await decoderHome("sonmarix-first-pictures-", artifactDir);
    const jackRef = { jack: await startJackDummy(jackName.name, path.join(home, "jackd.txt")) };
    check(jackRef.jack !== null, "the JACK server did not start");
    writeSettings(settingsFile, webPort, streamPort, `[FM output sound card]\nDevice ID=${JACK_CARD}\n`);
    const base = `http://127.0.0.1:${webPort}`;
    const decoder = startDecoder(decoderPath, home, { ALSA_CONFIG_PATH: writeAlsaConfig(home, true),
                                                      JACK_NO_START_SERVER: "1", JACK_DEFAULT_SERVER: jackName.name });
    let streamgen = null;
    await inBrowser(chromium, artifactDir, async (launch) => {
        if (!jackRef.jack || !(await webServerAnswers(`${base}/`))) {
            return;
        }
        const { page, errors } = await pagesOfBothGuis(await launch());

        // 1. Opened before the first stream: the page asks a few times with nothing played.
        await page.goto(`${base}/`, { waitUntil: "load" });
        await page.waitForSelector(`#display-${ID.scope}`, { timeout: 60000 });
        await waitFor(async () => (await page.evaluate(() => window.SonmarixLink?.state.replies ?? 0)) >= 5, 30000, 200);
        streamgen = spawn(streamgenPath, ["--port", String(streamPort), "--tones", "1000,3000", "--seconds", "600"],
                          { stdio: "ignore" });
        if (check(await waitFor(async () => (await cardState(page)) === PLAYING, 120000, 250),
                  `the card never played the stream (state ${await cardState(page)})`)) {
            check(await picturesPainted(page, "before the first stream"),
                  `opened before the first stream, the pictures are not painted once it plays: ${await describe(page)}`);
        }
        await page.screenshot({ path: path.join(artifactDir, "first_pictures_first_stream.png"), fullPage: true });

        // 2. Opened while the card is lost.
        jackRef.jack.kill("SIGKILL");
        await jackRef.jack.exited;
        jackRef.jack = null;
        check(await waitFor(async () => (await cardState(page)) === LOST, 20000, 250),
              `the card state is ${await cardState(page)} after its sound server was killed, not "Sound card lost"`);
        await page.reload({ waitUntil: "load" });
        await page.waitForSelector(`#display-${ID.scope}`, { timeout: 60000 });
        await waitFor(async () => (await page.evaluate(() => window.SonmarixLink?.state.replies ?? 0)) >= 5, 30000, 200);
        jackRef.jack = await startJackDummy(jackName.name, path.join(home, "jackd.txt"), "a");
        if (check(jackRef.jack !== null, "the JACK server did not start again") &&
            check(await waitFor(async () => (await cardState(page)) === PLAYING, 60000, 250),
                  `the card did not play again (state ${await cardState(page)})`)) {
            check(await picturesPainted(page, "with the card lost"),
                  `opened while the card was lost, the pictures are not painted once it plays: ${await describe(page)}`);
        }
        await page.screenshot({ path: path.join(artifactDir, "first_pictures_card_back.png"), fullPage: true });
        check(errors.length === 0, `script errors:\n  ${errors.join("\n  ")}`);
    }, async () => {
        if (streamgen) {
            streamgen.kill("SIGTERM");
        }
        await finishDecoder(decoder, home, () => stopJack(jackRef.jack));
    });
}

runTest(main, "first pictures browser test passed", () => jackName.release());
