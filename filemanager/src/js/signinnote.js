// Words the device page leaves for the sign-in page that replaces it when
// the session ends (what became of the transfers), in the tab's own storage.
const kNoteKey = 'vantrel.signin.note';

export function leaveNote(lines) {
    try {
        if (lines.length)
            sessionStorage.setItem(kNoteKey, JSON.stringify(lines));
    } catch {
        // No storage (a private window may refuse it): nothing to say then.
    }
}

// The lines left, once: a later sign-in page shows nothing.
export function takeNote() {
    try {
        const lines = JSON.parse(sessionStorage.getItem(kNoteKey) ?? '[]');
        sessionStorage.removeItem(kNoteKey);
        return Array.isArray(lines) ? lines.map(String) : [];
    } catch {
        return [];
    }
}
