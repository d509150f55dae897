// The request signing the shell uses, shared as it is. A packed copy of this package carries
// the file itself in place of this line (see pack.mjs).
export * from '../web/sign.js';
