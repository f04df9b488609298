// Entry of the device page; the shell is built by app.js.
console.log('file manager');
