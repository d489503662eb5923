// The question before a change that takes the programme off air: one dialog at a time.

import { reactive } from "vue";

export const question = reactive({ open: false, text: "", answer: null });

export function confirmChange(text) {
    if (question.answer) {
        question.answer(false);
    }
    return new Promise((resolve) => {
        question.text = text;
        question.open = true;
        question.answer = (yes) => {
            question.open = false;
            question.answer = null;
            resolve(yes);
        };
    });
}
