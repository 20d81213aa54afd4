export interface ApplicationFile {
  path: string;
  sha256: string;
  size: number;
}

export interface ApplicationVersion {
  version: string;
  files: ApplicationFile[];
  assets: ApplicationFile[];
}

export interface ApplicationMeta {
  id: string;
  display_name: string;
  latest_version: string;
  versions: ApplicationVersion[];
}

export interface ApplicationLocalMeta {
  id: string;
  display_name: string;
  version: string;
  files: ApplicationFile[];
  assets: ApplicationFile[];
}

export interface DownloadProgress {
  file: string;
  current: number;
  total: number;
}

export interface User {
  uniqueId: string;
  email: string;
  stripeCustomerId: string;
  createdAt: string;
  updatedAt: string;
}

export const INSTALL_PROGRESS_EVENT = 'vorlenix-launcher://install-progress/';
