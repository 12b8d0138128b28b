import { forwardRef, type HTMLAttributes } from 'react';
import { cn } from '@/lib/utils';

function part(name: string, base: string, Tag: 'div' | 'h3' | 'p' = 'div') {
  const Part = forwardRef<HTMLDivElement, HTMLAttributes<HTMLDivElement>>(({ className, ...props }, ref) => (
    <Tag ref={ref as never} className={cn(base, className)} {...props} />
  ));
  Part.displayName = name;
  return Part;
}

export const Card = part('Card', 'rounded-lg border bg-card text-card-foreground shadow-sm');
export const CardHeader = part('CardHeader', 'flex flex-col space-y-1.5 p-6');
export const CardTitle = part('CardTitle', 'text-2xl font-semibold leading-none tracking-tight', 'h3');
export const CardDescription = part('CardDescription', 'text-sm text-muted-foreground', 'p');
export const CardContent = part('CardContent', 'p-6 pt-0');
export const CardFooter = part('CardFooter', 'flex items-center p-6 pt-0');
