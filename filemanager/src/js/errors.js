// The box's error texts as sentences a person reads. The box wraps its own
// failures as "Server made a boo-boo :( [reason]"; the reason is what
// matters, said plainly, and the text as the box sent it stays available
// as a detail.
const kWrapped = /^Server made a boo-boo :\(\s*\[([\s\S]*)\]\s*$/;

const kGone = /^Not found$/;
// A write that ran out of space: a PUT answers 507, copy and move say so.
const kDiskFull = /disk (of this share )?is full|no space left|insufficient storage/i;
export const kDiskFullSentence = 'The disk of this share is full';

// [pattern of the reason, sentence]
const kReasons = [
    [/^Directory already exists: (.+)$/, (name) => `A folder named ${name} exists already`],
    [/^Can not create directory:? (.+)$/, (name) => `The folder ${name} could not be made`],
    [/^Can not open file (.+)$/, (name) => `${name} could not be opened`],
    [/^Can not remove the link of (.+)$/, (name) => `The public link of ${name} could not be withdrawn`],
    [/^Can not remove (.+)$/, (name) => `${name} could not be removed`],
    [/^Can not create a link for (.+)$/, (name) => `No public link could be made for ${name}`],
    [/^Unable to write content$/, () => 'The text could not be saved'],
    [/^Not allowed through a public link$/, () => 'That is not allowed through a public link'],
    [/^Wrong path$/, () => 'The box does not know that path'],
    [kGone, () => 'That item is gone: it was removed or renamed elsewhere. The folder is listed anew'],
    [kDiskFull, () => kDiskFullSentence],
];

// The box's answer for an item that is not there (any more).
export function isGone(error) {
    return kGone.test(String(error?.message ?? error ?? '').trim());
}

// {sentence, detail}: detail is the box's own text, '' when the sentence is it.
export function explainError(text) {
    const raw = String(text ?? '').trim();
    const wrapped = kWrapped.exec(raw);
    const reason = (wrapped ? wrapped[1] : raw).trim();
    let sentence = reason || raw;
    for (const [pattern, say] of kReasons) {
        const match = pattern.exec(reason);
        if (match) {
            sentence = say(...match.slice(1));
            break;
        }
    }
    return { sentence, detail: sentence === raw ? '' : raw };
}
