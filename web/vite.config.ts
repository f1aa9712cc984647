import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { availableParallelism } from "node:os";
import { fileURLToPath } from "node:url";

// The panel embeds dist/ as is: "index.html" plus "assets/" and nothing else.
// Every emitted name is "<module>-<8-character hash>.<ext>" (hyphen-joined),
// which is what the panel's static files expect.
const src = fileURLToPath(new URL("./src/", import.meta.url));

// The shared modules: one per icon, the live chart, the terminal, the VNC
// client, the API client, the event-stream client, the query layer, the task
// log window, the framework and the component library. Views (and the entry) are left to their own lazily loaded chunks.
export function chunkName(id: string): string | null {
  const path = id.replace(/\\/g, "/").replace(/^\0/, "");
  const icon = /lucide-react\/dist\/esm\/icons\/([a-z0-9-]+)\.(m?js)/.exec(path);
  if (icon) return `icon-${icon[1]}`;
  if (path.includes("/node_modules/lucide-react/")) return "icon-base";
  if (path.includes("/node_modules/uplot/")) return "chart";
  // The two consoles' clients load only with the views that show them.
  if (path.includes("/node_modules/@xterm/")) return "terminal";
  if (path.includes("/node_modules/@novnc/")) return "vnc";
  if (/\/node_modules\/@tanstack\//.test(path)) return "query";
  if (/\/node_modules\/(react|react-dom|scheduler|react-router|cookie|set-cookie-parser)\//.test(path)) return "react";
  if (path.includes("/node_modules/")) return "ui";
  const own = path.startsWith(src.replace(/\\/g, "/")) ? path.slice(src.length) : null;
  if (own === null) return null;
  if (own.startsWith("api/")) return "api-client";
  if (own.startsWith("events/")) return "event-stream";
  if (own.startsWith("query/")) return "query";
  if (own.startsWith("tasks/")) return "task-log";
  if (own.startsWith("charts/")) return "chart";
  if (own.startsWith("console/Vnc")) return "vnc";
  if (own.startsWith("console/Terminal")) return "terminal";
  // What both consoles share: the state line, the leave key, the styles.
  if (own.startsWith("console/")) return "console";
  // The form checks of the account and settings views.
  if (own.startsWith("forms/")) return "forms";
  return null;
}

export default defineConfig({
  plugins: [react()],
  base: "/",
  publicDir: false,
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    sourcemap: false,
    // One style sheet, "index-<hash>.css", for the whole application.
    cssCodeSplit: false,
    target: "es2022",
    chunkSizeWarningLimit: 800,
    rolldownOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: (a) => (a.names.some((n) => n.endsWith(".css")) ? "assets/index-[hash:8][extname]" : "assets/[name]-[hash:8][extname]"),
        codeSplitting: {
          // Each module goes where chunkName puts it, not where its first
          // importer happens to be.
          includeDependenciesRecursively: false,
          groups: [{ name: chunkName, debugName: "shared modules" }],
        },
      },
    },
  },
  test: {
    // Logic tests run without a DOM; component tests ask for jsdom per file.
    environment: "node",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // Component tests render the real component library; a loaded 2-core
    // machine needs far more than the default 5 s for them: 30 s ran out.
    testTimeout: 120_000,
    // The suite runs them alone (ctest's RUN_SERIAL), so a worker on every
    // CPU: vitest's default leaves one free, half of a 2-core machine.
    maxWorkers: availableParallelism(),
  },
});
