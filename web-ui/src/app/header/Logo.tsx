import type { CSSProperties } from 'react';

/** The product's wordmark in the accent colour. */
export function Logo({ style }: { style?: CSSProperties }) {
  return (
    <svg width={92} height={42} viewBox="0 0 92 42" role="img" aria-label="Tovrel" style={style}>
      <rect x="1" y="9" width="24" height="24" rx="6" fill="#2DC6F0" />
      <path d="M7 16h12M13 16v11" stroke="#fff" strokeWidth="3" strokeLinecap="round" />
      <text x="30" y="28" fill="#2DC6F0" fontFamily="Inter, system-ui, sans-serif" fontSize="17" fontWeight="700" letterSpacing="-0.3">
        tovrel
      </text>
    </svg>
  );
}
