import { useState } from 'react';
import { Image, type ImageProps } from '@mantine/core';
import { iconUrl } from '../buildSettings';

/**
 * An application's icon from the delivery bucket. One that cannot be loaded keeps its place but
 * shows nothing: the web view would otherwise draw its broken-image frame there.
 */
export function AppIcon({ appId, style, ...props }: { appId: string } & Omit<ImageProps, 'src' | 'alt'>) {
  const [failed, setFailed] = useState(false);
  return (
    <Image
      {...props}
      src={iconUrl(appId)}
      alt=""
      onError={() => setFailed(true)}
      style={[style, failed ? { visibility: 'hidden' } : undefined]}
    />
  );
}
