// The question before a change that takes the programme off air: one dialog at a time. The control that
// asked gets the focus back once the question is answered.

import { reactive } from "vue";

export const question = reactive({ open: false, text: "", answer: null, returnTo: null });

export function confirmChange(text, control) {
    if (question.answer) {
        question.answer(false);
    }
    // A text box commits on Enter by giving up its focus, so the focus is gone by now: the caller names it.
    const returnTo = control || document.activeElement;
    return new Promise((resolve) => {
        question.text = text;
        question.returnTo = returnTo && returnTo !== document.body ? returnTo : null;
        question.open = true;
        question.answer = (yes) => {
            const back = question.returnTo;
            question.open = false;
            question.answer = null;
            question.returnTo = null;
            if (back && back.isConnected) {
                back.focus();
            }
            resolve(yes);
        };
    });
}
