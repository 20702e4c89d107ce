// esbuild's file loader turns an imported picture into its absolute key under /assets/.
declare module '*.png' {
  const key: string;
  export default key;
}

// Style sheets are imported for their side effect: esbuild bundles them into one style sheet.
declare module '*.css';
