import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Hashed build files live under /_next/static/, the path the server caches for a year.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: false, // dist/.gitkeep stays; stale chunks are removed by scripts/setup.sh
    assetsDir: "_next/static",
    chunkSizeWarningLimit: 1200,
  },
});
