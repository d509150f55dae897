// The service address this build talks to; the host's build writes its own value here.
export const BUILD_API = 'http://localhost:8790';
