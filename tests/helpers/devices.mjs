// Devices in browser contexts, made and linked through the page's own signed calls.

/** Runs `api(method, path, body)` inside the page, with the page's own device key. */
export function pageApi(page, method, path, body) {
  return page.evaluate(
    async ([m, p, b]) => {
      const { api } = await import(new URL('api.js', location.href).href);
      return api(m, p, b ?? undefined);
    },
    [method, path, body ?? null],
  );
}

/** Links device `b` to the person of device `a`: code on a, claim on b, approval on a. */
export async function linkDevices(a, b, name = 'Second device') {
  const link = await pageApi(a, 'POST', '/v1/links');
  const claim = await pageApi(b, 'POST', '/v1/links/claim', { code: link.code, device_name: name });
  const { pending } = await pageApi(a, 'GET', '/v1/links/pending');
  const mine = pending.find((p) => p.id === claim.id);
  if (!mine) throw new Error('the claim is not pending on the first device');
  await pageApi(a, 'POST', `/v1/links/${claim.id}/approve`);
  const { status } = await pageApi(b, 'GET', `/v1/links/${claim.id}/status`);
  if (status !== 'approved') throw new Error(`link status ${status}`);
}
