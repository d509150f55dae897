// What this build was made for; the host's build writes its own values here.
export const BUILD_API = 'http://localhost:8790';
// The agent server's entry script: the build writes its absolute path (this checkout's, or the
// installed one in the package); a page served from the checkout names it from the top folder.
export const AGENT_ENTRY = 'agent/server.js';
