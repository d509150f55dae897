// Registers its part of the shell with hooks.js.
