# Settings shared by every machine of this configuration.
{ pkgs, ... }:
{
  # Determinate Nix installs and manages Nix itself; nix-darwin leaves it alone.
  nix.enable = false;

  environment.systemPackages = with pkgs; [
    git
    vim
  ];

  programs.zsh.enable = true;

  security.pam.services.sudo_local.touchIdAuth = true;
}
