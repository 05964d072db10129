// The process tree from /proc, for benches that measure or end a program
// with every process it started.
import { readdirSync, readFileSync } from 'node:fs';

// Each running process's children, by the parent's pid.
export function childrenByParent() {
  const byParent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!byParent.has(ppid)) byParent.set(ppid, []);
      byParent.get(ppid).push(Number(name));
    } catch {
      // ended meanwhile
    }
  }
  return byParent;
}

// The process and every process below it, in ascending order.
export function processTree(pid, byParent = childrenByParent()) {
  const all = [];
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    all.push(p);
    todo.push(...(byParent.get(p) ?? []));
  }
  return all.sort((a, b) => a - b);
}
