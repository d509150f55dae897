// shared bytes
export const same = true;
