// Prints the size of every built file and the total the shell will embed and serve.
import { readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = fileURLToPath(new URL('../../dist/', import.meta.url));

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

let total = 0;
for (const path of walk(dist).sort()) {
  const size = statSync(path).size;
  total += size;
  console.log(`${String(size).padStart(9)}  /${relative(dist, path)}`);
}
console.log(`${String(total).padStart(9)}  bytes served in all`);
