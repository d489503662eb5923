// The decoder answers 503 ("Server busy, try again") while another request holds it longer than it waits,
// as on a machine whose every core is busy. What a page needs to start is asked for again for a while
// before the page says that it cannot start.
const BUSY_RETRY_MS = 500;
// How the decoder's own busy answer starts: a proxy in front of the decoder answers with pages of its own.
export const BUSY_TEXT = "Server busy";
const BUSY_GIVE_UP_MS = 60000;

// Resolves to the first answer that is not a 503, or to the last 503 once the minute is over.
export function fetchWhileBusy(url, options, since = Date.now()) {
    return fetch(url, options).then((response) => {
        // A 503 that says every GUI place is in use is no busy server: asking at once gains nothing.
        if (response.status !== 503 || response.headers.has("X-GUI-Places") || Date.now() - since >= BUSY_GIVE_UP_MS) {
            return response;
        }
        return new Promise((resolve) => setTimeout(resolve, BUSY_RETRY_MS))
            .then(() => fetchWhileBusy(url, options, since));
    });
}
