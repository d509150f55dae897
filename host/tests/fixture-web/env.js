export const BUILD_API = 'http://localhost:8790';
