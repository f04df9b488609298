// JSZip asks for node's "stream" and uses it only when it is there: the
// browser has none, so the ZIP streams of node stay off.
module.exports = {};
