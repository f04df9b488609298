console.log("file manager");
