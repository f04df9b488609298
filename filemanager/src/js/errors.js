// The box's error texts as sentences a person reads. The box wraps its own
// failures as "Server made a boo-boo :( [reason]": that wording and the
// reason inside are the box's internals, so the page says only its own
// sentence, a general one where it knows no better.
const kWrapped = /^Server made a boo-boo :\(\s*\[([\s\S]*)\]\s*$/;
const kGeneralSentence = 'The box could not do that. Try again, or list the folder anew';

const kGone = /^Not found$/;
// A write that ran out of space: a PUT answers 507, copy and move say so.
const kDiskFull = /disk (of this share )?is full|no space left|insufficient storage/i;
export const kDiskFullSentence = 'The disk of this share is full';
// A rename or move that was made while its folder's sync failed: done, but
// a power cut soon could still undo it.
export const kUnconfirmedSentence = 'Done, but the disk did not confirm it: a power cut soon could undo the change';

// [pattern of the reason, sentence]
const kReasons = [
    [/^Directory already exists: (.+)$/, (name) => `A folder named ${name} already exists`],
    [/^Can not create directory:? (.+)$/, (name) => `The folder ${name} could not be made`],
    [/^Can not open file (.+)$/, (name) => `${name} could not be opened`],
    [/^Can not remove the link of (.+)$/, (name) => `The public link of ${name} could not be withdrawn`],
    [/^Can not remove (.+)$/, (name) => `${name} could not be removed`],
    [/^Can not create a link for (.+?)(:|$)/, (name) => `No public link could be made for ${name}`],
    [/^Unable to write content$/, () => 'The text could not be saved'],
    [/^Not allowed through a public link$/, () => 'That is not allowed through a public link'],
    [/^Wrong path$/, () => 'The box does not know that path'],
    [/^HTTP\/1\.[01] 403\b/, () => 'That folder cannot be written'],
    [/^Request timeout$/, () => 'The box took too long to answer'],
    [kGone, () => 'That item is gone: it was removed or renamed elsewhere. The folder is listed anew'],
    [kDiskFull, () => kDiskFullSentence],
];

// The box's answer for an item that is not there (any more).
export function isGone(error) {
    return kGone.test(String(error?.message ?? error ?? '').trim());
}

// The sentence to show for the box's text: a known reason in the page's
// words, a wrapped unknown one as the general sentence, any other text as
// it came (the box's own messages of copy, move and uploads).
export function explainError(text) {
    const raw = String(text ?? '').trim();
    const wrapped = kWrapped.exec(raw);
    const reason = (wrapped ? wrapped[1] : raw).trim();
    for (const [pattern, say] of kReasons) {
        const match = pattern.exec(reason);
        if (match)
            return say(...match.slice(1));
    }
    return wrapped || !raw ? kGeneralSentence : raw;
}
