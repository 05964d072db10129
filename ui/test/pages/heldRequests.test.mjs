// Requests made before their handler is built wait for it and then run, in
// the order they came; none is lost or run twice.
import { test } from "node:test";
import assert from "node:assert/strict";
import { heldRequests } from "../../pages/heldRequests.js";

test("requests before the handler wait in order, start the build once, then run; later ones pass straight through", () => {
  let builds = 0;
  const requests = heldRequests({ onHeld: () => (builds += 1) });
  requests.push("factcheck");
  requests.push("vis");
  requests.push("cut");
  assert.equal(builds, 1, "the handler's build is started by the first waiting request only");

  const seen = [];
  requests.attach((detail) => seen.push(detail));
  assert.deepEqual(seen, ["factcheck", "vis", "cut"]);
  assert.equal(requests.attached, true);

  requests.push("clean");
  assert.deepEqual(seen, ["factcheck", "vis", "cut", "clean"], "run at once, not held");
  assert.equal(builds, 1);
});

test("a failing request is reported and the ones after it still run; one made while handing on waits its turn", () => {
  const errors = [];
  const seen = [];
  const requests = heldRequests({ onError: (err) => errors.push(err.message) });
  for (const detail of ["a", "boom", "b"]) requests.push(detail);
  requests.attach((detail) => {
    seen.push(detail);
    if (detail === "boom") throw new Error("boom failed");
    if (detail === "a") requests.push("from a");
  });
  assert.deepEqual(seen, ["a", "boom", "b", "from a"]);
  assert.deepEqual(errors, ["boom failed"]);

  // Nothing is held for a second run.
  requests.push("c");
  assert.deepEqual(seen, ["a", "boom", "b", "from a", "c"]);
});
