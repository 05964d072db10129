// Deadlines "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM", always on local calendar
// dates: the goal in the count corner and the library's deadline labels read
// them the same way.

const DEADLINE = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}))?$/;

/** True for a deadline in one of the two forms. */
export function isDeadline(value) {
  return DEADLINE.test(String(value ?? ""));
}

function parts(deadline) {
  const m = DEADLINE.exec(String(deadline ?? ""));
  if (!m) return null;
  const [, y, mo, d, h, mi] = m;
  return { y: Number(y), mo: Number(mo) - 1, d: Number(d), h, mi };
}

/** Whole local days from today to the deadline's date (negative when past), or null. */
export function daysUntil(deadline, now = new Date()) {
  const p = parts(deadline);
  if (!p) return null;
  const day = new Date(p.y, p.mo, p.d);
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  // A day across a summer-time change is 23 or 25 hours long.
  return Math.round((day - today) / 86_400_000);
}

/** "HH.MM" of a deadline with a time, else null. */
export function timeOfDay(deadline) {
  const p = parts(deadline);
  return p && p.h !== undefined ? `${p.h}.${p.mi}` : null;
}

/** True only for a deadline with a time that `now` has reached. */
export function deadlinePassed(deadline, now = new Date()) {
  const p = parts(deadline);
  if (!p || p.h === undefined) return false;
  return now >= new Date(p.y, p.mo, p.d, Number(p.h), Number(p.mi));
}
